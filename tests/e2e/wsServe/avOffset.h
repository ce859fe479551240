#pragma once

// Sound against picture in a recorded view of a source with sync marks
// (rtspSource.py --marks), measured by avOffset.py.

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace avsync {

struct AvOffset {
  double offsetMs = 0;          // median of the pairs; sound late is positive
  std::vector<double> pairs;    // each picture onset's nearest sound onset, in order
  std::vector<double> pairTimes;  // the picture onset (seconds) of each pair
  size_t frames = 0;            // pictures decoded
  bool inOrder = false;         // their presentation times rise as the decoder gives them
  std::string text;             // the script's report
};

inline std::vector<double> numbersAfter(const std::string& text, const std::string& key) {
  std::vector<double> out;
  const size_t at = text.find("\"" + key + "\": [");
  if (at == std::string::npos) return out;
  const size_t from = at + key.size() + 5;
  std::istringstream in(text.substr(from, text.find(']', from) - from));
  double value = 0;
  char comma = 0;
  while (in >> value) {
    out.push_back(value);
    in >> comma;
  }
  return out;
}

// Runs the measurement on a media file; window: the most (seconds) a sound
// onset may lie from a picture onset to be its pair; cuts: the file joins
// sources of different B-frame depths, and only marks clear of the joins count.
inline AvOffset measure(const std::string& file, double window = 0.5, bool cuts = false) {
  AvOffset result;
  const std::string command = "timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                              "/tests/e2e/wsServe/avOffset.py' --window " + std::to_string(window) +
                              (cuts ? " --cuts" : "") + " '" + file + "' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.text.append(buffer, n);
    pclose(pipe);
  }
  const size_t at = result.text.find("\"offset_ms\": ");
  if (at != std::string::npos) result.offsetMs = std::atof(result.text.c_str() + at + 13);
  const size_t frames = result.text.find("\"frames\": ");
  if (frames != std::string::npos) result.frames = std::strtoul(result.text.c_str() + frames + 10, nullptr, 10);
  result.pairs = numbersAfter(result.text, "pairs");
  result.pairTimes = numbersAfter(result.text, "pair_times");
  const std::vector<double> pts = numbersAfter(result.text, "pts");
  result.inOrder = !pts.empty();
  for (size_t i = 1; i < pts.size(); ++i)
    if (pts[i] <= pts[i - 1]) result.inOrder = false;
  return result;
}

}  // namespace avsync
