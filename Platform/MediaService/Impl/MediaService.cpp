#include "Platform/MediaService/MediaService.h"

#include "Nimbo/Base/MediaId.h"

namespace Nimbo {

MediaService::MediaService() : mediaId_(CreateMediaId()) {}

MediaService::~MediaService() { DestroyMediaId(mediaId_); }

int MediaService::StartStream(Command*) { return 0; }

int MediaService::StopStream(Command*) { return 0; }

}  // namespace Nimbo
