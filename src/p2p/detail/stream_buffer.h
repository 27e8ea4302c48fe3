// The bytes of one QUIC stream on their way between the application and the QUIC engine, kept
// apart from the engine so that their bookkeeping can be checked without a connection. Internal
// to the p2p module.
//
// Thread-safety: none; everything here belongs to the endpoint's strand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace kavor::p2p {

// The unit in which stream bytes are stored and recycled.
inline constexpr std::size_t kChunk = 64 * 1024;
// Bytes a writer may have queued on one stream before `write_all` waits for acknowledgements.
inline constexpr std::uint64_t kSendBuffer = 4 * 1024 * 1024;

// Reuses stream buffers: a transfer would otherwise allocate and fault in a fresh 64 KiB block for
// every 64 KiB it moves. Keeps at most kSpare blocks.
struct ChunkPool {
  static constexpr std::size_t kSpare = 128;
  std::vector<std::vector<std::uint8_t>> spare;

  // An empty block with room for kChunk bytes.
  std::vector<std::uint8_t> take() {
    if (spare.empty()) {
      std::vector<std::uint8_t> fresh;
      fresh.reserve(kChunk);
      return fresh;
    }
    auto chunk = std::move(spare.back());
    spare.pop_back();
    return chunk;
  }
  // Keeps `chunk` for reuse when it is a pool block and there is room.
  void give(std::vector<std::uint8_t>&& chunk) {
    if (spare.size() >= kSpare || chunk.capacity() != kChunk) return;
    chunk.clear();
    spare.push_back(std::move(chunk));
  }
  void give_all(std::deque<std::vector<std::uint8_t>>& chunks) {
    for (auto& c : chunks) give(std::move(c));
    chunks.clear();
  }
};

// The sending direction: bytes from the application's writes, kept until the peer acknowledges
// them, because QUIC does not copy what it is handed. Offsets count bytes from the stream's start.
struct SendBuffer {
  explicit SendBuffer(ChunkPool& p) : pool(&p) {}

  ChunkPool* pool;  // the endpoint's, which outlives every stream
  // Queued bytes from offset `base` on; every chunk holds kChunk bytes but the last.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;   // stream offset of the first byte in `chunks`
  std::uint64_t sent = 0;   // stream offset up to which bytes have been handed to QUIC
  std::uint64_t end = 0;    // stream offset just past the last byte queued
  std::uint64_t acked = 0;  // stream offset up to which the peer has acknowledged every byte
  bool fin_wanted = false;  // the application finished the stream (or dropped its half)
  bool fin_sent = false;    // QUIC has taken the FIN along with the last byte
  bool done = false;        // sending ended without a FIN to send: reset, stopped by the peer, or gone
  // The waiting write's bytes not yet copied in; they live in the writer's buffer.
  const std::uint8_t* write_data = nullptr;
  std::size_t write_left = 0;

  // Bytes or a FIN that QUIC has not taken yet.
  bool has_pending() const { return !done && (sent < end || (fin_wanted && !fin_sent)); }
  // Everything including the FIN has been acknowledged.
  bool all_acked() const { return fin_sent && acked >= end; }

  // A write that waits until all of `data` has been copied in; `take_from_writer` copies.
  void start_write(std::span<const std::uint8_t> data) {
    write_data = data.data();
    write_left = data.size();
  }
  // Copies as much of the waiting write as the buffer has room for (kSendBuffer bytes past the
  // first unacknowledged chunk).
  void take_from_writer();

  // Fills `vec` with the queued bytes QUIC has not taken, in stream order; returns how many
  // entries it used (all bytes fit when there are fewer than vec.size() chunks to send).
  std::size_t unsent(std::span<ngtcp2_vec> vec) const;
  // QUIC took `n` more bytes, and the FIN if `with_fin` and they were the last.
  void took(std::uint64_t n, bool with_fin) {
    sent += n;
    if (with_fin && sent == end) fin_sent = true;
  }
  // The peer acknowledged every byte below `upto`; full chunks below it go back to the pool.
  void on_acked(std::uint64_t upto);
  // The stream is gone: nothing more will be sent.
  void release() { pool->give_all(chunks); }
};

// The receiving direction: bytes QUIC delivered, in order, until the application reads them.
// QUIC flow control bounds them; every byte handed to the reader is to be credited back to the
// peer, and bytes thrown away are credited to the connection.
struct RecvBuffer {
  explicit RecvBuffer(ChunkPool& p) : pool(&p) {}

  ChunkPool* pool;  // the endpoint's, which outlives every stream
  // Bytes no reader had room for, oldest first.
  std::deque<std::vector<std::uint8_t>> kept;
  std::size_t read_pos = 0;                 // bytes of kept.front() already read
  std::uint64_t buffered = 0;               // bytes in `kept` not yet read
  bool fin_received = false;                // the peer's FIN arrived: after `kept`, the stream ends
  std::optional<std::uint64_t> reset_code;  // the peer abandoned the stream with this code
  // The waiting reader's buffer; valid only while a read waits.
  std::uint8_t* read_into = nullptr;
  std::size_t read_capacity = 0;
  std::size_t read_filled = 0;  // bytes written straight into `read_into`, not yet handed over

  // What a reader that waits now is to be answered with, in order of precedence: bytes, the end
  // of the stream, the peer's reset, or nothing yet.
  enum class Ready { nothing, data, end, reset };
  Ready ready() const {
    if (buffered > 0 || read_filled > 0) return Ready::data;
    if (fin_received) return Ready::end;
    if (reset_code) return Ready::reset;
    return Ready::nothing;
  }
  // Every byte up to the peer's FIN has been read.
  bool at_end() const { return fin_received && buffered == 0; }

  // A read waits with `into` as its buffer.
  void start_read(std::span<std::uint8_t> into) {
    read_into = into.data();
    read_capacity = into.size();
    read_filled = 0;
  }
  // Bytes arrived in order. A waiting reader takes them straight into its buffer when nothing
  // older is kept; the rest is kept.
  void arrive(const std::uint8_t* data, std::size_t len, bool reader_waiting);
  // The peer reset the stream; ignored after its FIN or an earlier reset.
  void reset(std::uint64_t code) {
    if (!fin_received && !reset_code) reset_code = code;
  }
  // Fills the waiting reader's buffer from what is kept, after the bytes already in it; returns
  // how many bytes the reader now has, every one of them to be credited to flow control.
  std::size_t fill();
  // The waiting read was cancelled: the bytes already in its buffer go back in front.
  void unfill();
  // Throws away what is kept (nobody will read it); returns how many bytes that was.
  std::uint64_t discard();
};

}  // namespace kavor::p2p
