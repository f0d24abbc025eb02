// SPDY/3 frames and the codec of one connection: frames from and to its byte stream, with the
// two header-compression contexts (one per direction) that every header block of the
// connection shares. The codec knows nothing of streams; the connection above gives frames
// their meaning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::buildplugin::spdystream::spdy {

using StreamId = uint32_t;
using ControlFrameType = uint16_t;
using ControlFlags = uint8_t;
using DataFlags = uint8_t;
using RstStreamStatus = uint32_t;
using SettingsFlag = uint8_t;
using SettingsId = uint32_t;
using GoAwayStatus = uint32_t;

inline constexpr uint16_t Version = 3;

inline constexpr ControlFrameType TypeSynStream = 1;
inline constexpr ControlFrameType TypeSynReply = 2;
inline constexpr ControlFrameType TypeRstStream = 3;
inline constexpr ControlFrameType TypeSettings = 4;
inline constexpr ControlFrameType TypePing = 6;
inline constexpr ControlFrameType TypeGoAway = 7;
inline constexpr ControlFrameType TypeHeaders = 8;
inline constexpr ControlFrameType TypeWindowUpdate = 9;

inline constexpr ControlFlags ControlFlagFin = 0x01;
inline constexpr ControlFlags ControlFlagUnidirectional = 0x02;
inline constexpr ControlFlags ControlFlagSettingsClearSettings = 0x01;
inline constexpr DataFlags DataFlagFin = 0x01;

inline constexpr uint32_t MaxDataLength = 16777215;

inline constexpr RstStreamStatus ProtocolError = 1;
inline constexpr RstStreamStatus InvalidStream = 2;
inline constexpr RstStreamStatus RefusedStream = 3;
inline constexpr RstStreamStatus UnsupportedVersion = 4;
inline constexpr RstStreamStatus Cancel = 5;
inline constexpr RstStreamStatus InternalError = 6;
inline constexpr RstStreamStatus FlowControlError = 7;
inline constexpr RstStreamStatus StreamInUse = 8;
inline constexpr RstStreamStatus StreamAlreadyClosed = 9;
inline constexpr RstStreamStatus InvalidCredentials = 10;
inline constexpr RstStreamStatus FrameTooLarge = 11;

inline constexpr SettingsFlag FlagSettingsPersistValue = 1;
inline constexpr SettingsFlag FlagSettingsPersisted = 2;

inline constexpr SettingsId SettingsUploadBandwidth = 1;
inline constexpr SettingsId SettingsDownloadBandwidth = 2;
inline constexpr SettingsId SettingsRoundTripTime = 3;
inline constexpr SettingsId SettingsMaxConcurrentStreams = 4;
inline constexpr SettingsId SettingsCurrentCwnd = 5;
inline constexpr SettingsId SettingsDownloadRetransRate = 6;
inline constexpr SettingsId SettingsInitialWindowSize = 7;
inline constexpr SettingsId SettingsClientCretificateVectorSize = 8;

inline constexpr GoAwayStatus GoAwayOK = 0;
inline constexpr GoAwayStatus GoAwayProtocolError = 1;
inline constexpr GoAwayStatus GoAwayInternalError = 2;

// Header names to their values in order. Names are kept in canonical form ("Content-Type");
// AddHeader canonicalises.
using Header = std::map<std::string, std::vector<std::string>>;
void AddHeader(Header& h, std::string_view name, std::string value);

// A peer's decompressed header block may hold at most this many bytes of names and values:
// zlib lets a few compressed bytes stand for megabytes, and nothing this connection carries
// (exec stream headers) comes near it.
inline constexpr size_t kMaxHeaderBlockBytes = 1 << 20;

// The codec's own failures: the message is the error's whole text; the stream identifier
// rides beside it.
using ErrorCode = std::string_view;
inline constexpr ErrorCode UnlowercasedHeaderName = "header was not lowercased";
inline constexpr ErrorCode DuplicateHeader = "multiple headers with same name";
inline constexpr ErrorCode WrongCompressedPayloadSize = "compressed payload size was incorrect";
inline constexpr ErrorCode InvalidControlFrame = "invalid control frame";
inline constexpr ErrorCode InvalidDataFrame = "invalid data frame";
inline constexpr ErrorCode InvalidHeaderPresent = "frame contained invalid header";
inline constexpr ErrorCode ZeroStreamId = "stream id zero is disallowed";
inline constexpr ErrorCode HeaderBlockTooLarge = "header block too large";

struct Error : base::ErrorImpl {
  std::string Err;
  StreamId streamId = 0;
  Error(ErrorCode code, StreamId id) : Err(code), streamId(id) {}
  std::string Message() const override { return Err; }
};
base::Error NewError(ErrorCode code, StreamId id);

struct ControlFrameHeader {
  uint16_t version = 0;
  ControlFrameType frameType = 0;
  ControlFlags Flags = 0;
  uint32_t length = 0;
};

class Framer;

// Every frame writes itself to a framer; callers tell frames apart by their type.
struct Frame {
  virtual ~Frame() = default;
  virtual base::Error Write(Framer& f) = 0;
};

struct SynStreamFrame final : Frame {
  ControlFrameHeader CFHeader;
  StreamId streamId = 0;
  StreamId AssociatedToStreamId = 0;
  uint8_t Priority = 0;
  uint8_t Slot = 0;
  Header Headers;
  base::Error Write(Framer& f) override;
};

struct SynReplyFrame final : Frame {
  ControlFrameHeader CFHeader;
  StreamId streamId = 0;
  Header Headers;
  base::Error Write(Framer& f) override;
};

struct RstStreamFrame final : Frame {
  ControlFrameHeader CFHeader;
  StreamId streamId = 0;
  RstStreamStatus Status = 0;
  base::Error Write(Framer& f) override;
};

struct SettingsFlagIdValue {
  SettingsFlag Flag = 0;
  SettingsId Id = 0;
  uint32_t Value = 0;
};

struct SettingsFrame final : Frame {
  ControlFrameHeader CFHeader;
  std::vector<SettingsFlagIdValue> FlagIdValues;
  base::Error Write(Framer& f) override;
};

struct PingFrame final : Frame {
  ControlFrameHeader CFHeader;
  uint32_t Id = 0;
  base::Error Write(Framer& f) override;
};

struct GoAwayFrame final : Frame {
  ControlFrameHeader CFHeader;
  StreamId LastGoodStreamId = 0;
  GoAwayStatus Status = 0;
  base::Error Write(Framer& f) override;
};

struct HeadersFrame final : Frame {
  ControlFrameHeader CFHeader;
  StreamId streamId = 0;
  Header Headers;
  base::Error Write(Framer& f) override;
};

struct WindowUpdateFrame final : Frame {
  ControlFrameHeader CFHeader;
  StreamId streamId = 0;
  uint32_t DeltaWindowSize = 0;
  base::Error Write(Framer& f) override;
};

struct DataFrame final : Frame {
  StreamId streamId = 0;
  DataFlags Flags = 0;
  std::vector<uint8_t> Data;
  base::Error Write(Framer& f) override;
};

// The two directions of a connection as the framer uses them: Read gives at least one byte
// (base::ErrEOF at the end), Write writes all or fails.
using ReadFn = std::function<base::Result<size_t>(void*, size_t)>;
using WriteFn = std::function<base::Result<size_t>(const void*, size_t)>;

// One per connection. One task reads and one task writes at a time; the two directions share
// nothing.
class Framer {
 public:
  static base::Result<std::unique_ptr<Framer>> NewFramer(WriteFn w, ReadFn r);
  ~Framer();
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // One whole frame, or the source's error or a codec Error (and no frame).
  base::Result<std::unique_ptr<Frame>> ReadFrame();
  base::Error WriteFrame(Frame& frame);

  // Writers of each record (Frame::Write calls them).
  base::Error writeSynStream(SynStreamFrame& f);
  base::Error writeSynReply(SynReplyFrame& f);
  base::Error writeRstStream(RstStreamFrame& f);
  base::Error writeSettings(SettingsFrame& f);
  base::Error writePing(PingFrame& f);
  base::Error writeGoAway(GoAwayFrame& f);
  base::Error writeHeaders(HeadersFrame& f);
  base::Error writeWindowUpdate(WindowUpdateFrame& f);
  base::Error writeData(DataFrame& f);
  // A DATA frame from bytes the caller keeps, without a DataFrame's copy of them.
  base::Error WriteData(StreamId id, DataFlags flags, const void* data, size_t n);
  // Where DATA payloads read next get their buffers (a used one to be refilled, or an empty one):
  // a reader that hands its spent buffers back saves an allocation per frame.
  void SetDataBuffers(std::function<std::vector<uint8_t>()> take) { takeBuffer_ = std::move(take); }

 private:
  struct Compressor;
  struct Decompressor;
  Framer(WriteFn w, ReadFn r);

  // Buffered reading from r.
  base::Error readFull(void* dst, size_t n);
  base::Result<uint32_t> readU32();
  // The next compressed bytes of the current header block (at most headerN_ of them).
  base::Result<size_t> readCompressed(void* dst, size_t n);

  base::Result<Header> readHeaderBlock(uint32_t compressedSize, StreamId id);
  base::Error writeHeaderBlock(const Header* h);
  base::Error writeControl(ControlFrameHeader& cf, ControlFrameType type, ControlFlags flags,
                           const std::vector<uint8_t>& body);

  WriteFn w_;
  std::vector<uint8_t> headerBuf_;
  std::unique_ptr<Compressor> headerCompressor_;
  std::vector<uint8_t> writeBuf_;

  ReadFn r_;
  std::vector<uint8_t> readBuf_;
  size_t readPos_ = 0, readEnd_ = 0;
  uint32_t headerN_ = 0;  // what the current header block may still take from r
  std::unique_ptr<Decompressor> headerDecompressor_;
  std::function<std::vector<uint8_t>()> takeBuffer_;
};

// The standard's 1,423-byte preset dictionary of header blocks.
std::string_view HeaderDictionary();

}  // namespace norvak::buildplugin::spdystream::spdy
