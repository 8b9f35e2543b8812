// Value types and constants of the Core Audio hardware abstraction layer, in
// the shape the helper's logic uses them: object IDs, property addresses,
// four-character selectors, scopes and status codes, the stream
// description, buffer lists and time stamps that I/O callbacks see, the
// process-tap description and the keys of an aggregate-device description.
//
// The four-character codes are written out here from their characters; a
// code's value is its four bytes read big-endian ('abcd' = 0x61626364).
//
// Threading: plain values; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
using AudioDeviceTransportType = std::uint32_t;

// The value of a four-character code: its bytes from first to last, most
// significant first.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (std::uint32_t(static_cast<unsigned char>(code[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(code[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(code[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(code[3]));
}

// The four characters of a code, for messages and test output.
std::string fourCharText(std::uint32_t code);

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = 0;
  AudioObjectPropertyElement mElement = 0;
  friend bool operator==(const AudioObjectPropertyAddress&,
                         const AudioObjectPropertyAddress&) = default;
};

// ---- Objects -------------------------------------------------------------

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// ---- Scopes and elements ---------------------------------------------------

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = fourCharCode("inpt");
inline constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = fourCharCode("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// The address of `selector` in `scope` on the main element, the only element
// the helper ever asks about.
constexpr AudioObjectPropertyAddress propertyAddress(
    AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// ---- Selectors -------------------------------------------------------------

// Any object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
// The system object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice =
    fourCharCode("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice =
    fourCharCode("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
// A notice on the system object: the audio service restarted, and every
// object made before is gone.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyServiceRestarted =
    fourCharCode("srst");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList =
    fourCharCode("prs#");
// Devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType =
    fourCharCode("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate =
    fourCharCode("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration =
    fourCharCode("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCharCode("stm#");
inline constexpr AudioObjectPropertySelector kAudioDeviceProcessorOverload = fourCharCode("over");
// Aggregate devices (only they carry it).
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyFullSubDeviceList =
    fourCharCode("grup");
// Process objects.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCharCode("ppid");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCharCode("pbid");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput =
    fourCharCode("piri");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput =
    fourCharCode("piro");
// Process taps.
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = fourCharCode("tdsc");

// ---- Transport types ---------------------------------------------------------

inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeUnknown = 0;
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeAirPlay = fourCharCode("airp");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeBluetoothLE =
    fourCharCode("blea");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeBuiltIn = fourCharCode("bltn");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeBluetooth = fourCharCode("blue");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeDisplayPort =
    fourCharCode("dprt");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeAggregate = fourCharCode("grup");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeAutoAggregate =
    fourCharCode("fgrp");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeThunderbolt =
    fourCharCode("thun");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeUSB = fourCharCode("usb ");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeVirtual = fourCharCode("virt");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypeHDMI = fourCharCode("hdmi");
inline constexpr AudioDeviceTransportType kAudioDeviceTransportTypePCI = fourCharCode("pci ");

// ---- Status codes --------------------------------------------------------------

inline constexpr OSStatus kAudioHardwareNoError = 0;
// Something went wrong that has no code of its own.
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCharCode("what"));
// The object does not have the property.
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
// The data size given does not fit the property.
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));
// The operation is not allowed now (for example access was refused).
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCharCode("nope"));
// The object ID does not name a live object.
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCharCode("!obj"));
// The device ID does not name a live device.
inline constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCharCode("!dev"));
// The platform cannot do this at all (Linux answers every call with it).
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCharCode("unop"));

// The text used for a status in messages: "noErr", the decimal value with its
// four characters when all are printable ("1852797029 ('nope')"), or the
// decimal value alone.
std::string describeStatus(OSStatus status);

// ---- Stream formats -------------------------------------------------------------

inline constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// One stream format (40 bytes, as a tap's format property delivers it).
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
  friend bool operator==(const AudioStreamBasicDescription&,
                         const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Packed 32-bit float PCM at `rate` with `channels` channels, interleaved
// (one buffer) or not (one buffer per channel).
AudioStreamBasicDescription floatPCMFormat(double rate, std::uint32_t channels,
                                           bool interleaved = true);

// ---- Buffer lists ---------------------------------------------------------------

struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// A header followed by `mNumberBuffers` buffers. The declared array holds
// one; lists of more buffers live in larger storage (see
// `OwnedAudioBufferList`) and are indexed through `buffers()`.
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];

  AudioBuffer* buffers() { return mBuffers; }
  const AudioBuffer* buffers() const { return mBuffers; }
};

// Bytes of a buffer list with `count` buffers: the 8-byte header plus 16
// bytes per buffer (24 bytes for one buffer). Counted in `std::size_t`: a
// list of 2^28 buffers or more does not fit 32 bits, and a size cut to 32
// bits would make the storage of `OwnedAudioBufferList` too small for it.
constexpr std::size_t audioBufferListSize(std::uint32_t count) {
  return offsetof(AudioBufferList, mBuffers) + std::size_t{count} * sizeof(AudioBuffer);
}
static_assert(audioBufferListSize(1) == 24);

// Heap storage for a buffer list of any number of buffers (the buffers'
// data stays owned by whoever sets `mData`).
class OwnedAudioBufferList {
 public:
  explicit OwnedAudioBufferList(std::uint32_t count);
  AudioBufferList* get() { return list_; }
  const AudioBufferList* get() const { return list_; }
  AudioBuffer& operator[](std::uint32_t i) { return list_->buffers()[i]; }
  std::uint32_t count() const { return list_->mNumberBuffers; }

 private:
  std::unique_ptr<std::byte[]> storage_;
  AudioBufferList* list_ = nullptr;
};

// ---- Time stamps -----------------------------------------------------------------

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;  // host ticks (see host_clock.h)
  double mRateScalar = 0;
  std::uint64_t mWordClockTime = 0;
  std::uint32_t mFlags = 0;
  std::uint32_t mReserved = 0;
};

// ---- I/O procs -----------------------------------------------------------------------

// The handle of a registered I/O callback; the zero value is the null ID.
enum class AudioDeviceIOProcID : std::uint64_t {};
inline constexpr AudioDeviceIOProcID kNullIOProcID{};

// ---- String properties -----------------------------------------------------------------

// A string-valued property arrives as a reference to a string object; here
// the reference is a value, and an empty optional is the null reference.
using StringRef = std::optional<std::string>;
// The data size of one reference.
inline constexpr std::uint32_t kStringRefSize = 8;

// ---- Process taps ------------------------------------------------------------------------

enum class CATapMuteBehavior : std::int32_t {
  CATapUnmuted = 0,          // the tapped audio still plays
  CATapMuted = 1,            // the tapped audio no longer plays
  CATapMutedWhenTapped = 2,  // it stops playing while someone reads the tap
};

// What a process tap records.
struct CATapDescription {
  // A global tap of every process except `processes` (process objects),
  // mixed down to stereo; a fresh UUID.
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);

  std::vector<AudioObjectID> processes;
  bool exclusive = false;  // true: every process but `processes`
  bool mixdown = false;    // mixed down to `mono` or stereo
  bool mono = false;
  std::string name;
  bool isPrivate = false;  // visible to the creating process only
  CATapMuteBehavior muteBehavior = CATapMuteBehavior::CATapUnmuted;
  std::string uuid;  // upper-case standard form
};

// ---- Aggregate devices -----------------------------------------------------------------------

// Keys of the description dictionary of an aggregate device.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
// Keys of one entry of the tap list.
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

// A fresh random UUID in its standard upper-case form.
std::string newUUIDString();

}  // namespace platform
