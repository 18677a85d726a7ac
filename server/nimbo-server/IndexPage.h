// The page that GET / serves, embedded in the binary: no path on disk is
// reachable from a URL. For now a placeholder that says what is coming.
#pragma once

#include <string_view>

namespace nimbo_server {

constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Nimbo playback</title>
</head>
<body>
<h1>Nimbo playback server</h1>
<p>The player is on its way: a page that lists the recorded cameras, plays
them forward and backward, seeks, scrubs key frames and shows several
cameras side by side.</p>
<p>Until then, <code>/api/streams</code> lists the store's streams and
<code>/ws</code> takes the player's WebSocket (see server/README.md).</p>
</body>
</html>
)";

}  // namespace nimbo_server
