// What messages show of a recorder's input: a URL's user name and password
// never, whatever characters the password holds; a query only as "?...".
#include <gtest/gtest.h>

#include <string>

#include "Nimbo/HostMedia/Recorder.h"

namespace Nimbo {
namespace HostMedia {
namespace {

TEST(InputText, HidesUserInfoAndQueries) {
  const struct {
    const char* input;
    const char* shown;
  } cases[] = {
      {"/srv/clips/a.mp4", "/srv/clips/a.mp4"},
      {"file:///srv/a.mp4", "file:///srv/a.mp4"},
      {"rtsp://cam/stream", "rtsp://cam/stream"},
      {"rtsp://admin:secret@cam:554/stream", "rtsp://cam:554/stream"},
      {"rtsp://admin:s/ecret@cam/stream", "rtsp://cam/stream"},
      {"rtsp://admin:s?ecret@cam/stream", "rtsp://cam/stream"},
      {"rtsp://admin:s#ecret@cam/stream", "rtsp://cam/stream"},
      {"rtsp://admin:p@ss@cam/stream", "rtsp://cam/stream"},
      {"rtsp://admin:a/b?c#d@cam/stream?x=1", "rtsp://cam/stream?..."},
      {"rtsp://admin@cam", "rtsp://cam"},
      {"srt://cam:9000?passphrase=secret", "srt://cam:9000?..."},
      {"udp://239.0.0.1:1234#frag", "udp://239.0.0.1:1234?..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputText(c.input), c.shown) << c.input;
    for (const char* secret : {"secret", "ecret", "admin", "p@ss"}) {
      EXPECT_EQ(InputText(c.input).find(secret), std::string::npos) << c.input;
    }
  }
}

}  // namespace
}  // namespace HostMedia
}  // namespace Nimbo
