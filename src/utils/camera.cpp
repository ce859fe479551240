/*
 * Reads the camera's identity from its parameters and drives its LED and output ports. The two
 * setters record the wanted state, switch at once for on and off, and leave pulsing to one glib
 * timer shared by the LED and all ports. That timer runs only while something pulses. The free
 * functions at the end switch a port by command, read the image rotation and load key-value files.
 */
#include "utils/camera.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/paramsManager.h"
#include "utils/stringUtils.h"

namespace {

constexpr guint kPulseIntervalMs = 300;
// Ends in a dot, so the method name and its arguments are appended directly.
const char* const kIoService =
    "dbus-send --system --print-reply --dest=com.axis.IOControl.State --type=method_call "
    "/com/axis/IOControl/State com.axis.IOControl.State.";

const char* StateWord(int32_t state) {
  return state == Camera::On ? "on" : (state == Camera::Pulse ? "pulse" : "off");
}

}  // namespace

Camera::Camera(std::shared_ptr<ParamsManagerBase> params) : params(std::move(params)) {
  // The constructor's argument has the same name as the member and has already been moved from,
  // hence the explicit this.
  ParamsManagerBase& p = *this->params;
  serialNumber = p.GetParam("Properties.System.SerialNumber", false);
  firmwareVersion = p.GetParam("Properties.Firmware.Version", false);
  brand = p.GetParam("Brand.Brand", true);
  productFullName = p.GetParam("Brand.ProdFullName", true);
  productNumber = p.GetParam("Brand.ProdNbr", true);
  productShortName = p.GetParam("Brand.ProdShortName", true);
  productType = p.GetParam("Brand.ProdType", true);
  soc = p.GetParam("Properties.System.Soc", true);
  // The tally LED is asked for first, so a camera with both gets kind 2.
  if (!p.GetParam("TallyLED.Usage", true).empty()) {
    ledKind = 2;
  } else if (!p.GetParam("StatusLED.Usage", true).empty()) {
    ledKind = 1;
  }
  if (serialNumber.empty() || firmwareVersion.empty()) {
    throw std::runtime_error("Camera info reading failed.");
  }
}

Camera::~Camera() {
  // The timer's user data is this object: it must not outlive it.
  if (pulseTimer != 0) g_source_remove(pulseTimer);
}

void Camera::SetLed(bool on) {
  if (ledKind == 0) return;
  const std::string name = ledKind == 1 ? "StatusLED.Usage" : "TallyLED.Usage";
  const std::string wanted = on ? "on" : "off";
  // Comparing first avoids writing a parameter that already holds the wanted word.
  if (params->GetParam(name, false) != wanted) params->SetParam(name, wanted);
}

bool Camera::NeedsPulse() const {
  if (liveLedState == Pulse) return true;
  for (const auto& [port, state] : outputPorts) {
    if (state == Pulse) return true;
  }
  return false;
}

// Reads the recorded states, so the setters must store the new one before calling it. If the LED
// goes off while a port still pulses, the timer stays.
void Camera::StopPulseIfIdle() {
  if (pulseTimer != 0 && !NeedsPulse()) {
    g_source_remove(pulseTimer);
    pulseTimer = 0;
  }
}

void Camera::SetLiveStatusLed(int32_t state) {
  if (state != liveLedState) {
    Logger::Log(std::string("Live status LED: ") + StateWord(state), Logger::Info);
  }
  liveLedState = state;
  StopPulseIfIdle();
  if (state == On) {
    SetLed(true);
  } else if (state == Off) {
    SetLed(false);
  } else if (state == Pulse && pulseTimer == 0) {
    // Only one timer may run: a second would overwrite the stored id, and the first could no
    // longer be removed.
    pulseTimer = g_timeout_add(kPulseIntervalMs, &Camera::OnPulseTimer, this);
  }
}

void Camera::SetOutputPort(int32_t port, int32_t state) {
  auto found = outputPorts.find(port);
  // A port set for the first time is logged too, even when it is set to off.
  if (found == outputPorts.end() || found->second != state) {
    Logger::Log("Set output port, num: " + std::to_string(port) + ", state: " + StateWord(state),
                Logger::Info);
  }
  outputPorts[port] = state;
  StopPulseIfIdle();
  if (state == On) {
    setOutputState(port, true);
  } else if (state == Off) {
    setOutputState(port, false);
  } else if (state == Pulse && pulseTimer == 0) {
    pulseTimer = g_timeout_add(kPulseIntervalMs, &Camera::OnPulseTimer, this);
  }
}

// One phase serves the LED and all ports, so they blink together; a full on-off cycle takes two
// ticks, 600 ms. Each pulsing port runs at least one external command per tick, on the main loop.
gboolean Camera::OnPulseTimer(gpointer self) {
  auto* camera = static_cast<Camera*>(self);
  // The phase starts as false, so the first tick after construction switches off and the next one
  // on.
  const bool phase = camera->pulsePhase;
  if (camera->liveLedState == Pulse) camera->SetLed(phase);
  for (const auto& [port, state] : camera->outputPorts) {
    if (state == Pulse) setOutputState(port, phase);
  }
  camera->pulsePhase = !phase;
  // Keeps the source alive, so pulseTimer stays a valid id until it is removed explicitly.
  return G_SOURCE_CONTINUE;
}

void setOutputState(int32_t port, bool on) {
  const std::string number = std::to_string(port);
  const std::string reply = FileUtils::ExecCommand(kIoService + std::string("GetState uint32:") + number);
  // A reply without "true", including an empty one, counts as off.
  const bool isSet = reply.find("true") != std::string::npos;
  if (isSet != on) {
    FileUtils::ExecCommand(kIoService + std::string("SetState uint32:") + number + " boolean:" +
                           (on ? "true" : "false"));
  }
}

ImageRotation getImageRotation(const std::shared_ptr<ParamsManagerBase>& params) {
  // With auto-rotation on, the angle comes from the image source, otherwise from the appearance
  // setting; mirroring is read the same way in both cases.
  const std::string autoRotation = params->GetParam("Image.I0.Appearance.AutoRotationEnabled", true);
  const std::string mirror = params->GetParam("Image.I0.Appearance.MirrorEnabled", true);
  const std::string value = autoRotation == "yes"
                                ? params->GetParam("ImageSource.I0.AutoRotation", true)
                                : params->GetParam("Image.I0.Appearance.Rotation", true);
  std::istringstream in(value);
  ImageRotation rotation;
  // An unsigned extraction would wrap a leading minus sign into a huge angle.
  long long degrees = -1;
  // "90" gives 90, while "-90", an empty text or a number above 32 bits throws.
  if (!(in >> degrees) || degrees < 0 || degrees > UINT32_MAX) {
    throw std::runtime_error("Get image rotation failed");
  }
  rotation.degrees = static_cast<uint32_t>(degrees);
  rotation.mirrored = mirror == "yes";
  return rotation;
}

bool readKeyValueFile(std::map<std::string, std::string>& values, const std::string& path) {
  const std::string text = FileUtils::ReadFile(path);
  if (text.empty()) return false;
  std::vector<std::string> lines;
  StringUtils::Split(text, '\n', lines);
  for (const auto& line : lines) {
    auto eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    // Split at the first equals sign, so further ones belong to the value. A name that occurs
    // twice keeps its last value.
    values[line.substr(0, eq)] = StringUtils::ReplaceChar(line.substr(eq + 1), '"', "");
  }
  // Entries the map held before the call count as well.
  return !values.empty();
}
