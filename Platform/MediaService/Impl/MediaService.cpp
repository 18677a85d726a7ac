/*
 * Ties a media id to the object's lifetime; StartStream and StopStream here ignore their command
 * and return 0.
 */
#include "Platform/MediaService/MediaService.h"

#include "Nimbo/Base/MediaId.h"

namespace Nimbo {

MediaService::MediaService() : mediaId_(CreateMediaId()) {}

MediaService::~MediaService() { DestroyMediaId(mediaId_); }

std::uint64_t MediaService::GetMediaId() const { return mediaId_; }

int MediaService::StartStream(Command*) { return 0; }

int MediaService::StopStream(Command*) { return 0; }

}  // namespace Nimbo
