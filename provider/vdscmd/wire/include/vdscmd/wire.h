#pragma once
// The disk-management socket of sanprovd: what vdsctl sends and what the
// service streams back.
//
// A frame is a 32-bit little-endian length and that many bytes, the first of
// which names the frame's kind. The service greets each connection with a
// Hello (an HRESULT: S_OK, or why it refuses); the client sends one Command
// (its arguments and, for set-chap, the secret); the service answers with Out
// and Err frames (bytes for the client's standard output and error, in the
// order they were written) and Progress frames (how far an operation is, as
// data the client draws for its own terminal), and ends with one Exit frame
// (the exit status).
#include <platform/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vdscmd::wire {

// The service buffers no more than this of a command; a client accepts
// output frames up to the larger bound (the service sends smaller ones).
constexpr uint32_t kMaxCommandFrame = 256u << 10;
constexpr uint32_t kMaxOutputFrame = 1u << 20;
constexpr size_t kOutputChunk = 64u << 10;
constexpr uint32_t kMaxArguments = 256;
// A Command frame carries a secret of up to kMaxSecret bytes; a CHAP secret
// is refused beyond what the appliance's request carries whole.
constexpr uint32_t kMaxSecret = 4096;
constexpr uint32_t kMaxChapSecret = 500;

enum class Kind : uint8_t { Hello = 1, Command = 2, Out = 3, Err = 4, Exit = 5, Progress = 6 };

// The codes an operation's stage takes (the model's StageCode); the client
// has the words.
// WaitingFor (the service's own): queued behind another client's operation
// on the subsystem (its command, the subsystem's name and the LUN's, if any).
// Reading (the service's own): a refresh reads a subsystem (its name, and
// which of how many when it reads more than one).
enum class Stage : uint32_t {
    None = 0,
    RescanPass = 1,
    HostCannotSeeLun = 2,
    HostStillHasDisk = 3,
    WaitingFor = 4,
    Reading = 5,
    HostDiskKeepsSize = 6,
    ApplianceStep = 7,
    HostDiskTakesSize = 8
};
constexpr uint32_t kMaxStageValues = 8;

// How far an operation is: its percentage (100: it ended) and what it waits for now.
struct Progress {
    uint32_t percent = 0;
    uint32_t stage = 0;
    std::vector<std::string> values;
    bool operator==(const Progress&) const = default;
};

struct Command {
    std::vector<std::string> args;   // argv without the program name
    std::optional<std::string> secret;
};

struct Message {
    Kind kind{};
    std::string bytes;    // Out, Err
    uint32_t value = 0;   // Hello (an HRESULT), Exit (the status)
    Progress progress;    // Progress
};

// Why the appliance's request could not carry a CHAP secret whole ("is
// longer than 500 bytes, …"), or empty when it can: the request takes at most
// 500 bytes of it, and it ends at a zero byte. Said after "the secret".
std::string ChapSecretFault(std::string_view secret);

std::vector<uint8_t> EncodeCommand(const Command& command);
// nullopt for anything but one well-formed command within the bounds.
std::optional<Command> DecodeCommand(std::span<const uint8_t> payload);

std::vector<uint8_t> EncodeText(Kind kind, std::string_view bytes);
std::vector<uint8_t> EncodeValue(Kind kind, uint32_t value);
// A Progress frame's body, without its kind byte (CommandOutput adds it).
std::string EncodeProgressBody(const Progress& progress);
// nullopt for a frame the client does not expect from a service.
std::optional<Message> DecodeMessage(std::span<const uint8_t> payload);

enum class Received { Frame, Closed, TooLong };
// Sends one frame; false when the peer is gone or stopped reading.
bool SendFrame(int fd, std::span<const uint8_t> payload);
// A frame longer than `max` is not buffered: TooLong, and the connection is
// not to be read further. Memory grows with the bytes that arrive, so a
// length alone buys nothing.
Received RecvFrame(int fd, uint32_t max, std::vector<uint8_t>& payload);

// The greeting's refusal of a client beyond the service's connections
// (RPC_S_SERVER_TOO_BUSY): a place comes free when a client goes.
constexpr HRESULT kServerTooBusy = static_cast<HRESULT>(0x800706BBu);

// $SANPROV_ROOT/run/sanprovd-vds.sock, beside the administration socket.
std::filesystem::path SocketPath();

}  // namespace vdscmd::wire
