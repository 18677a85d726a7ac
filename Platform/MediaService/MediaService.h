// MediaService is the base of the platform's media services: it holds a
// platform-wide media id for the service's lifetime and declares the two
// stream operations, which do nothing here. Command is the host's request to
// a media service: which streams, which time range, which direction.
#pragma once

#include <cstdint>

#include "Nimbo/Base/Service.h"
#include "Nimbo/Ferrow/StreamId.h"
#include "Platform/MediaService/Export.h"

namespace Nimbo {

class NIMBO_MEDIA_API MediaService : public Service {
 public:
  struct Command {
    StreamSet streamSet1;
    StreamSet streamSet2;
    std::int64_t beginTime = 0;
    std::int64_t endTime = 0;
    std::int32_t mode = -1;      // handed to the database
    std::int32_t direction = 1;  // nonzero: forward; 0: backward
    std::int32_t optionA = 0;
    std::int64_t optionB = 0;
    std::int32_t optionC = 0;
  };

  // Gives the media id back.
  ~MediaService() override;
  MediaService(const MediaService&) = delete;
  MediaService& operator=(const MediaService&) = delete;

  // Out of line, so that the module exports it.
  std::uint64_t GetMediaId() const;

  // Both do nothing and return 0 in the base.
  virtual int StartStream(Command* command);
  virtual int StopStream(Command* command);

 protected:
  // Takes a media id.
  MediaService();

 private:
  std::uint64_t mediaId_ = 0;  // Set in the constructor, 0 after destruction.
};

}  // namespace Nimbo
