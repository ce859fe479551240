/*
 * Checks how Camera reads its identity, picks its LED kind and drives LEDs and output ports, and
 * how getImageRotation and readKeyValueFile parse their input. Camera and getImageRotation work on
 * a FakeParams store: a test starts from Identity(), adds or erases keys, then runs the code under
 * test. Camera's writes land in the same store, so they can be checked afterwards. Pulsing also
 * needs the default GLib main context, which RunUntil drives.
 */
#include "utils/camera.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <vector>

#include "standInFixture.h"
#include "utils/paramsManager.h"

namespace {

// Camera parameters in a map; writes are recorded and stored.
class FakeParams : public ParamsManagerBase {
 public:
  std::map<std::string, std::string> values;
  // Filled by SetParam alone. Tests seed values directly, so whatever is listed here was written
  // by the code under test.
  std::vector<std::pair<std::string, std::string>> writes;

  std::map<std::string, std::string> GetWatchedParams() override { return {}; }
  bool WatchParam(const std::string&) override { return false; }
  bool RegisterCallback(const std::string&, ChangeCallback) override { return false; }
  void PollParams() override {}
  bool UpdateParam(const std::string&, const std::string&) override { return false; }
  void SaveToFile(const std::string&) override {}
  void LoadFromFile(const std::string&) override {}
  // A missing name gives "" with success false, while a stored empty value gives "" with success
  // true. The success pointer may be null.
  std::string GetParam(const std::string& name, bool, bool* success) override {
    auto it = values.find(name);
    if (success) *success = it != values.end();
    return it == values.end() ? "" : it->second;
  }
  bool SetParam(const std::string& name, const std::string& value) override {
    writes.emplace_back(name, value);
    values[name] = value;
    return true;
  }
};

// Builds a new store on each call, so tests can't affect one another. It holds no LED or rotation
// keys; tests that need them add them.
std::shared_ptr<FakeParams> Identity() {
  auto p = std::make_shared<FakeParams>();
  p->values = {{"Properties.System.SerialNumber", "ACCC8E000001"},
               {"Properties.Firmware.Version", "11.9.60"},
               {"Brand.Brand", "Brindle"},
               {"Brand.ProdFullName", "Brindle Q1 Network Camera"},
               {"Brand.ProdNbr", "Q1"},
               {"Brand.ProdShortName", "Brindle Q1"},
               {"Brand.ProdType", "Network Camera"},
               {"Properties.System.Soc", "Artpec-8"}};
  return p;
}

// Runs the default main context until the condition holds (or 5 s pass).
template <typename Condition>
bool RunUntil(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // TRUE blocks until a source is ready, so the deadline is checked only between dispatches. The
    // condition must depend on something attached to this context, such as a running timer.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

TEST(Camera, ReadsIdentity) {
  auto p = Identity();
  Camera camera(p);
  EXPECT_EQ(camera.GetSerialNumber(), "ACCC8E000001");
  EXPECT_EQ(camera.GetFirmwareVersion(), "11.9.60");
  EXPECT_EQ(camera.GetSoc(), "Artpec-8");
  EXPECT_EQ(camera.GetBrand(), "Brindle");
  EXPECT_EQ(camera.GetProductFullName(), "Brindle Q1 Network Camera");
  EXPECT_EQ(camera.GetProductNumber(), "Q1");
  EXPECT_EQ(camera.GetProductShortName(), "Brindle Q1");
  EXPECT_EQ(camera.GetProductType(), "Network Camera");
  EXPECT_EQ(camera.GetLedKind(), 0);
}

TEST(Camera, MissingSerialOrFirmwareFails) {
  for (const char* missing : {"Properties.System.SerialNumber", "Properties.Firmware.Version"}) {
    auto p = Identity();
    p->values.erase(missing);
    try {
      Camera camera(p);
      ADD_FAILURE() << missing;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Camera info reading failed.");
    }
  }
  // The Soc is optional: without it construction succeeds and the getter returns "".
  auto p = Identity();
  p->values.erase("Properties.System.Soc");
  EXPECT_EQ(Camera(p).GetSoc(), "");
}

TEST(Camera, LedKind) {
  // An empty string means the parameter is left unset. In the last row both exist and the result
  // is 2, so TallyLED wins over StatusLED even when its value is "off".
  struct Case {
    const char* tally;
    const char* status;
    int kind;
  } cases[] = {{"", "", 0}, {"on", "", 2}, {"", "off", 1}, {"off", "on", 2}};
  for (const auto& c : cases) {
    auto p = Identity();
    if (*c.tally) p->values["TallyLED.Usage"] = c.tally;
    if (*c.status) p->values["StatusLED.Usage"] = c.status;
    EXPECT_EQ(Camera(p).GetLedKind(), c.kind) << c.tally << "/" << c.status;
  }
}

TEST(Camera, LedWrittenOnlyWhenDifferent) {
  auto p = Identity();
  p->values["StatusLED.Usage"] = "off";
  Camera camera(p);
  camera.SetLiveStatusLed(Camera::Off);
  EXPECT_TRUE(p->writes.empty());
  camera.SetLiveStatusLed(Camera::On);
  ASSERT_EQ(p->writes.size(), 1u);
  EXPECT_EQ(p->writes[0], std::make_pair(std::string("StatusLED.Usage"), std::string("on")));

  // With neither LED parameter present the kind is 0, and switching the LED on writes nothing.
  auto none = Identity();
  Camera noLed(none);
  noLed.SetLiveStatusLed(Camera::On);
  EXPECT_TRUE(none->writes.empty());
}

TEST(Camera, PulseTimerRunsWhileSomethingPulses) {
  auto p = Identity();
  p->values["TallyLED.Usage"] = "on";
  Camera camera(p);
  camera.SetLiveStatusLed(Camera::Pulse);
  camera.SetLiveStatusLed(Camera::Pulse);  // one timer only
  EXPECT_TRUE(camera.IsPulsing());
  // First tick switches off, the next on again.
  ASSERT_TRUE(RunUntil([&] { return p->writes.size() >= 2; }));
  EXPECT_EQ(p->writes[0].second, "off");
  EXPECT_EQ(p->writes[1].second, "on");

  // The LED and the ports count together: IsPulsing turns false only when the last of them stops.
  camera.SetOutputPort(3, Camera::Pulse);
  camera.SetLiveStatusLed(Camera::Off);
  EXPECT_TRUE(camera.IsPulsing());  // port 3 still pulses
  camera.SetOutputPort(3, Camera::Off);
  EXPECT_FALSE(camera.IsPulsing());
}

TEST(Camera, ImageRotation) {
  // Rotation counts unless auto rotation is "yes": row one gives 180 and ignores 90, row two gives
  // 90. Row three shows that a leading space and trailing text are accepted, so " 270x" gives 270.
  struct Case {
    const char* autoRotation;
    const char* rotation;
    const char* autoValue;
    const char* mirror;
    uint32_t degrees;
    bool mirrored;
  } cases[] = {
      {"no", "180", "90", "yes", 180, true},
      {"yes", "180", "90", "no", 90, false},
      {"", " 270x", "", "", 270, false},
  };
  for (const auto& c : cases) {
    auto p = Identity();
    p->values["Image.I0.Appearance.AutoRotationEnabled"] = c.autoRotation;
    p->values["Image.I0.Appearance.Rotation"] = c.rotation;
    p->values["ImageSource.I0.AutoRotation"] = c.autoValue;
    p->values["Image.I0.Appearance.MirrorEnabled"] = c.mirror;
    ImageRotation r = getImageRotation(p);
    EXPECT_EQ(r.degrees, c.degrees);
    EXPECT_EQ(r.mirrored, c.mirrored);
  }
  // Text without a leading number and negative angles throw instead of falling back to 0.
  for (const char* bad : {"", "abc", "-90"}) {
    auto p = Identity();
    p->values["Image.I0.Appearance.Rotation"] = bad;
    EXPECT_THROW(getImageRotation(p), std::runtime_error) << bad;
  }
}

TEST(Camera, KeyValueFile) {
  std::string dir = testbus::MakeTempDir("kv");
  std::string path = dir + "/os-release";
  // The temporary stream closes at the end of the statement, so the data is on file before the
  // read. Lines without "=" are skipped and the later NAME replaces the first, leaving three keys.
  std::ofstream(path) << "NAME=\"a b\"\nno equals here\nVERSION = 12\n\nNAME=second\nEMPTY=\n";
  std::map<std::string, std::string> values;
  EXPECT_TRUE(readKeyValueFile(values, path));
  EXPECT_EQ(values["NAME"], "second");
  // Spaces around "=" are kept, in the key as well as in the value.
  EXPECT_EQ(values["VERSION "], " 12");
  // Uses count because operator[] would insert a missing key and hide its absence.
  EXPECT_EQ(values.count("EMPTY"), 1u);
  EXPECT_EQ(values.size(), 3u);

  std::map<std::string, std::string> kept = {{"x", "1"}};
  EXPECT_FALSE(readKeyValueFile(kept, dir + "/missing"));
  EXPECT_EQ(kept.size(), 1u);
  // Without a final newline the last line is still read, and the surrounding quotes are removed.
  std::ofstream(path, std::ios::trunc) << "NAME=\"a b\"";
  std::map<std::string, std::string> one;
  EXPECT_TRUE(readKeyValueFile(one, path));
  EXPECT_EQ(one["NAME"], "a b");
  testbus::RemoveTree(dir);
}

}  // namespace
