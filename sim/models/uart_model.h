// UART family of the simulated adapter: line settings per channel, write
// transfers cut into packages, and a receive queue the host reads in two
// steps. The adapter serves one channel at a time, the one initialised
// last; writes and reads carry no channel.
//
//   0x0C00 line settings  10 bytes: baud rate (4, big-endian), stop bits,
//                         word length, parity, mode (2, big-endian),
//                         channel. Status 51 and the channel becomes the
//                         served one; 52 for another length, a channel
//                         the bench lacks or baud rate 0 (nothing changes).
//   0x0C02 write package  1..512 data bytes; the packet number counts the
//                         packages that still follow (0: the last).
//                         Status 53; 54 before any line setting since the
//                         last USB reset, or for an empty or longer
//                         package (dropped, the transfer in progress
//                         stays). Packages are joined into one transfer by
//                         their countdown: a package whose number is not
//                         the previous one's minus one drops the partial
//                         transfer, counts a sequence error and starts a
//                         new one. A transfer completes with number 0 and
//                         goes to the peer.
//   0x0C04 read           bare header. Status 55 when received bytes wait,
//                         0 when none; 56 for a request with payload.
//   0x0C06 fetch          bare header. Padded reply 0x0C07 with up to 505
//                         waiting bytes, status 55 (the rest waits for the
//                         next fetch); status 57 and no bytes when none
//                         wait; status 56 and no bytes for a request with
//                         payload.
//
// Peers: loopback (the bytes written come back as received data), script
// (a transfer equal to a reply's match makes that reply receivable; when
// several match, the first listed; other transfers get no answer) or
// silent. Received bytes
// wait in one queue of at most kMaxPending bytes; bytes beyond it are
// lost. A USB reset forgets the line settings, the partial transfer and
// the waiting bytes. All state lives under the bench lock: protocol
// callbacks run under it and the test-facing methods below take it
// themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "pelbin_sim/model.h"

namespace pelbin::sim {

// The line settings of one channel, as the last accepted init gave them.
struct UartLine {
    bool configured = false;  // set since the last USB reset
    uint32_t baud_rate = 0;
    uint8_t stop_bits = 0;
    uint8_t word_length = 0;
    uint8_t parity = 0;
    uint16_t mode = 0;
};

// One package of a transfer, as received.
struct UartPackage {
    size_t size = 0;
    uint8_t pack = 0;  // packet number: packages that followed it
};

// A completed write transfer.
struct UartTransfer {
    int channel = 0;  // the channel served when it completed
    std::vector<uint8_t> bytes;
    std::vector<UartPackage> packages;
};

// What a scripted peer answers to one transfer.
struct UartReply {
    std::vector<uint8_t> match;
    std::vector<uint8_t> reply;
};

enum class UartPeer { Loopback, Silent, Script };

class UartModel : public Model {
public:
    static constexpr const char* kFamily = "uart";
    static constexpr int kDefaultChannels = 4;
    static constexpr int kMaxChannels = 16;
    static constexpr size_t kMaxPackage = 512;       // data bytes of one package
    static constexpr size_t kFetchMax = 505;         // bytes of one fetch reply
    static constexpr size_t kMaxPending = 1 << 20;   // received bytes kept waiting
    static constexpr size_t kTransfersKept = 10000;  // the oldest are dropped

    const char* family() const override { return kFamily; }
    bool handles(uint32_t message) const override;
    void on_frame(AdapterPort& port, const Frame& frame) override;
    void on_reset(AdapterPort& port) override;
    // [adapters.uart]: channels = 1..16 (default 4), peer = "loopback"
    // (default) | "silent" | "script", [[adapters.uart.replies]] with
    // match and reply (non-empty byte arrays; only with peer "script").
    // Replaces the whole configuration and forgets the channels' state;
    // leaves the model unchanged when it throws.
    void configure(const toml::table& section) override;

    // ---- test-facing (thread-safe) --------------------------------------

    int channels() const;
    UartPeer peer() const;
    // Throws std::invalid_argument for a channel the adapter lacks.
    UartLine line(int channel) const;
    // The channel writes and reads use; -1 before any line setting.
    int served_channel() const;
    // Completed transfers, oldest first (at most kTransfersKept).
    std::vector<UartTransfer> transfers() const;
    // Packages whose number broke the countdown of the transfer in progress.
    uint64_t sequence_errors() const;
    // Bytes arriving from the line, as if the peer sent them.
    void inject_rx(const std::vector<uint8_t>& bytes);
    // Bytes waiting for the host, oldest first.
    std::vector<uint8_t> pending_rx() const;

private:
    uint8_t on_init(const std::vector<uint8_t>& p);
    uint8_t on_package(const Frame& frame);
    void on_fetch(AdapterPort& port, const Frame& frame);
    void complete_transfer();
    void receive(const std::vector<uint8_t>& bytes);

    int count_ = kDefaultChannels;
    UartPeer peer_ = UartPeer::Loopback;
    std::vector<UartReply> replies_;
    std::vector<UartLine> lines_ = std::vector<UartLine>(kDefaultChannels);
    int served_ = -1;
    // The transfer in progress.
    bool in_transfer_ = false;
    UartTransfer partial_;
    std::deque<UartTransfer> transfers_;
    uint64_t sequence_errors_ = 0;
    std::deque<uint8_t> rx_;
};

}  // namespace pelbin::sim
