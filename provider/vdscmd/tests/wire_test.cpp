// The disk-management socket's frames: what one end encodes the other
// decodes, and nothing beyond the bounds or malformed gets through.
#include <vdscmd/wire.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace wire = vdscmd::wire;

namespace {

// Copies each char into a uint8_t, so test frames can be written as string literals; a literal
// given with an explicit length keeps its embedded zero bytes.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST(VdsWire, CommandsAndMessagesCrossUnchanged) {
    // One argument is a zero byte then 'x', built with length 2, and the secret ends in a newline.
    // The round trip thus checks that bytes a C string would cut or a reader would trim come
    // through.
    const wire::Command command{{"--json", "set-chap", "iqn.1991-05.com.example:h1", std::string("\0x", 2)},
                                std::string("secret\n")};
    const auto decoded = wire::DecodeCommand(wire::EncodeCommand(command));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(command.args, decoded->args);
    EXPECT_EQ(command.secret, decoded->secret);
    // A command sent without a secret must decode with an empty optional, not with an empty
    // string.
    EXPECT_FALSE(wire::DecodeCommand(wire::EncodeCommand({{"luns"}, std::nullopt}))->secret);

    const auto out = wire::DecodeMessage(wire::EncodeText(wire::Kind::Err, "vdsctl: x\n"));
    ASSERT_TRUE(out);
    EXPECT_EQ(wire::Kind::Err, out->kind);
    EXPECT_EQ("vdsctl: x\n", out->bytes);
    // EncodeValue carries the Exit status in Message::value rather than in bytes.
    const auto exit = wire::DecodeMessage(wire::EncodeValue(wire::Kind::Exit, 2));
    ASSERT_TRUE(exit);
    EXPECT_EQ(2u, exit->value);
}

TEST(VdsWire, MalformedCommandsAreRefused) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"another kind", std::string("\x03\x00\x00\x00\x00\x00", 6)},
        {"count beyond the bytes", std::string("\x02\xe8\x03\x00\x00\x00", 6)},
        {"count beyond the bound", std::string("\x02\x01\x01\x00\x00", 5) + std::string(257 * 4, '\0') + '\0'},
        {"argument past the end", std::string("\x02\x01\x00\x00\x00\xff\xff\xff\x7f\x00", 10)},
        {"secret marker 2", std::string("\x02\x00\x00\x00\x00\x02", 6)},
        {"secret beyond its bound", std::string("\x02\x00\x00\x00\x00\x01\x01\x10\x00\x00", 10) + std::string(4097, 's')},
        {"bytes after the end", std::string("\x02\x00\x00\x00\x00\x00!", 7)},
        {"no secret marker", std::string("\x02\x00\x00\x00\x00", 5)},
    };
    // Each case must be refused whole: DecodeCommand gives nullopt for anything but one
    // well-formed command within kMaxArguments and kMaxSecret.
    for (const auto& c : cases) EXPECT_FALSE(wire::DecodeCommand(Bytes(c.bytes))) << c.what;
    // These payloads go to DecodeMessage instead; each is labelled by its size, since its bytes
    // may not print.
    for (const std::string& bytes : {std::string(""), std::string("\x02", 1), std::string("\x05\x01\x00", 3),
                                     std::string("\x01\x00\x00\x00\x00\x00", 6)})
        EXPECT_FALSE(wire::DecodeMessage(Bytes(bytes))) << bytes.size();
}

// Progress crosses as data; a frame beyond its bounds or short of its values
// is refused rather than drawn.
TEST(VdsWire, ProgressCrossesAsDataAndMalformedProgressIsRefused) {
    // Progress's defaulted operator== compares percent, stage and every value, so the round trip
    // must keep all three.
    const wire::Progress progress{42, static_cast<uint32_t>(wire::Stage::RescanPass), {"2", "8", "130"}};
    // EncodeProgressBody leaves out the kind byte, so EncodeText puts Kind::Progress in front of
    // it.
    const auto frame = wire::EncodeText(wire::Kind::Progress, wire::EncodeProgressBody(progress));
    const auto decoded = wire::DecodeMessage(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(wire::Kind::Progress, decoded->kind);
    EXPECT_EQ(progress, decoded->progress);

    // A well-formed Progress frame up to its value count; each case below extends it so that one
    // thing is wrong.
    const std::string head("\x06\x0a\x00\x00\x00\x01\x00\x00\x00", 9);  // 10%, stage 1
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no count", head},
        {"a value past the end", head + std::string("\x01\x00\x00\x00\x05\x00\x00\x00" "ab", 10)},
        {"more values than the bound", head + std::string("\x09\x00\x00\x00", 4) + std::string(9 * 4, '\0')},
        {"bytes after the end", head + std::string("\x00\x00\x00\x00!", 5)},
        {"over 100%", std::string("\x06\x65\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 13)},
    };
    for (const auto& c : cases) EXPECT_FALSE(wire::DecodeMessage(Bytes(c.bytes))) << c.what;
}

// The 100-byte frame is read whole, and the length header after it claims far more. RecvFrame must
// refuse that frame from its header alone, without buffering a body that never comes.
TEST(VdsWire, AFrameLongerThanTheBoundIsNotRead) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const std::vector<uint8_t> payload(100, 'x');
    // SendFrame writes its own length prefix; the raw send after it is a bare header with no body.
    ASSERT_TRUE(wire::SendFrame(fds[1], payload));
    ::send(fds[1], "\xff\xff\xff\x7f", 4, 0);
    ::shutdown(fds[1], SHUT_WR);
    std::vector<uint8_t> got;
    // The bound is inclusive: a payload of exactly `max` bytes is still a Frame.
    EXPECT_EQ(wire::Received::Frame, wire::RecvFrame(fds[0], 100, got));
    EXPECT_EQ(payload, got);
    // A TooLong read must leave `got` empty, so nothing of the earlier frame remains.
    EXPECT_EQ(wire::Received::TooLong, wire::RecvFrame(fds[0], 100, got));
    EXPECT_TRUE(got.empty());
    ::close(fds[0]);
    ::close(fds[1]);
}
