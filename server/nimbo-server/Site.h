// RunSite is nimbo-server's daemon mode (--config): it reads the site's
// configuration (SiteConfig.h), records its cameras (Cameras.h) into its
// store and serves the store's recordings with their health (GET
// /api/cameras, /api/health) until SIGTERM or SIGINT. SIGHUP reads the
// configuration again and applies its cameras (a bad one is refused, with
// its line, and the running one kept; the store, listen address and token
// file take effect at the next start). On SIGTERM or SIGINT every
// recorder commits what it holds and the process leaves.
//
// Threads: called on the main thread before any other thread is made; it
// blocks SIGHUP, SIGINT and SIGTERM in every thread and takes them on a
// thread of its own.
#pragma once

#include <string>

#include "nimbo-server/Server.h"

namespace nimbo_server {

// `listen` and `tokenFile`, when not empty, are used over the
// configuration's. Returns the process's exit code: 0 after a signal, 2
// for a bad configuration or option, 1 when the store or the address
// cannot be had.
int RunSite(const std::string& configPath, const std::string& listen,
            const std::string& tokenFile, ServerSettings settings);

// The answer of a site route for `path`, as ServerSettings::siteApi.
class Cameras;
bool AnswerSiteRoute(const Cameras& cameras, std::string_view path, int* status,
                     std::string* body);

}  // namespace nimbo_server
