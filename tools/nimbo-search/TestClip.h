// A short test clip made with FFmpeg's own encoders: a moving test pattern
// (H.264 with B-frames through libx264 when FFmpeg has it, else MPEG-4 Part
// 2 with B-frames) and a sine tone in AAC, in an MP4 file, for the demo.
// MakeTestClip runs on the caller's thread.
#pragma once

#include <string>

namespace nimbo_search {

struct TestClipOptions {
  int seconds = 6;
  int width = 320;
  int height = 240;
  int fps = 25;
  int keyInterval = 25;  // frames
  double toneHz = 440;
  int variant = 0;  // changes the pattern's colours
};

// Writes the clip to `path` (under a temporary name first). False with
// `error` on failure. `videoEncoder` receives the encoder's name.
bool MakeTestClip(const std::string& path, const TestClipOptions& options,
                  std::string* videoEncoder, std::string* error);

}  // namespace nimbo_search
