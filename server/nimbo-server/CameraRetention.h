// The retention a site's daemon keeps (RetentionPolicy.h): per camera its
// keep-days and keep-size over the camera's streams (first, second, motion),
// and for the whole store the configuration's min-free floor. Each is a
// RetentionKeeper, a thread of its own; the caller owns what these return
// and destroys it (which joins the thread) before the store goes. Called
// on the thread that applies the configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Nimbo/RecordStore/RetentionPolicy.h"
#include "nimbo-server/SiteConfig.h"

namespace nimbo_server {

// A camera's keeper, or null when it sets no limit or the store cannot keep
// it; `*inForce` says which, in a sentence for /api/cameras.
std::unique_ptr<Nimbo::RecordStore::RetentionKeeper> StartCameraRetention(
    const std::string& store, const CameraConfig& camera,
    const std::function<void(const std::string&)>& log, std::string* inForce);

// The store's floor of free space (`minFree` as written: a size, "N%" or
// "auto"), or null when none is set or the store cannot keep it; `*inForce`
// says which.
std::unique_ptr<Nimbo::RecordStore::RetentionKeeper> StartStoreFloor(
    const std::string& store, const std::string& minFree,
    const std::function<void(const std::string&)>& log, std::string* inForce);

}  // namespace nimbo_server
