#pragma once

#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ParamsManagerBase;

// The identity of the camera the program runs on (serial number, firmware,
// brand and product names, SoC), read once at start-up, plus control of the
// status/tally LED and the output ports (off, on, or pulse every 300 ms).
// Identity texts are read-only after construction and may be read from any
// thread; the LED and port operations belong to the glib main loop.
class Camera {
 public:
  enum State : int32_t { Off = 0, Pulse = 1, On = 2 };

  // Throws std::runtime_error("Camera info reading failed.") when the serial
  // number or the firmware version cannot be read.
  explicit Camera(std::shared_ptr<ParamsManagerBase> params);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::string& GetSerialNumber() const { return serialNumber; }
  const std::string& GetBrand() const { return brand; }
  const std::string& GetProductFullName() const { return productFullName; }
  const std::string& GetProductNumber() const { return productNumber; }
  const std::string& GetProductShortName() const { return productShortName; }
  const std::string& GetProductType() const { return productType; }
  const std::string& GetFirmwareVersion() const { return firmwareVersion; }
  const std::string& GetSoc() const { return soc; }
  // 0 no usable LED, 1 status LED, 2 tally LED.
  int32_t GetLedKind() const { return ledKind; }
  bool IsPulsing() const { return pulseTimer != 0; }

  void SetLiveStatusLed(int32_t state);
  void SetOutputPort(int32_t port, int32_t state);

 private:
  void SetLed(bool on);
  bool NeedsPulse() const;
  void StopPulseIfIdle();
  static gboolean OnPulseTimer(gpointer self);

  std::shared_ptr<ParamsManagerBase> params;
  std::string serialNumber;
  std::string brand;
  std::string productFullName;
  std::string productNumber;
  std::string productShortName;
  std::string productType;
  std::string firmwareVersion;
  std::string soc;
  int32_t ledKind = 0;
  int32_t liveLedState = 0;
  std::map<int32_t, int32_t> outputPorts;  // port -> state
  guint pulseTimer = 0;                    // glib source id, 0 when none runs
  bool pulsePhase = false;
};

// Drives an output port through the camera's I/O service (dbus-send); sends
// SetState only when GetState reports another state.
void setOutputState(int32_t port, bool on);

struct ImageRotation {
  uint32_t degrees = 0;
  bool mirrored = false;
};
// The rotation the camera applies (its own choice when auto-rotation is on).
// Throws std::runtime_error("Get image rotation failed") when it is not a number.
ImageRotation getImageRotation(const std::shared_ptr<ParamsManagerBase>& params);

// Reads NAME=value lines (quotes removed from the value) into the map; false
// when the file is empty or missing, or the map stays empty.
bool readKeyValueFile(std::map<std::string, std::string>& values, const std::string& path);
