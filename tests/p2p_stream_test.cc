// The stream buffers of the peer-to-peer endpoint, without a connection: bytes come out in the
// order they went in, every byte handed to the reader is credited back exactly once, and the
// stream's end (FIN or reset) is reported only after the bytes before it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/detail/stream_buffer.h"

namespace kavor::p2p {
namespace {

// The byte at stream offset `i`: no two nearby offsets share a value, so a byte out of place shows.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 131 + i / 251); }

// Takes an absolute stream offset, so the same call makes the input and the expected output. With
// pattern() above, offsets 0, 1 and 2 give 0, 131 and 6 (262 wraps at 256).
std::vector<std::uint8_t> pattern_bytes(std::uint64_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = pattern(from + i);
  return out;
}

// The chunk-boundary case brings in (kChunk - 1) + 2 + (2 * kChunk + 3) = 3 * kChunk + 4 bytes, so
// a first read of this capacity fills up and leaves exactly 4 for the second.
constexpr std::size_t kBig = 3 * kChunk;

struct RecvStep {
  enum Kind { arrive, read, deliver, cancel, fin, reset, discard } kind;
  std::uint64_t n = 0;  // bytes arriving, the reader's capacity, or the reset code
};

// Plays the connection's part: a read is answered at once when something is ready, else when
// a batch of arrivals ends (`deliver`).
struct Reader {
  // Declared before `in`, which is constructed from a reference to it; members are destroyed in
  // reverse, so the pool outlives the buffer.
  ChunkPool pool;
  RecvBuffer in{pool};
  std::vector<std::uint8_t> buffer;
  bool waiting = false;
  // Doubles as the stream offset of the next arrival, which keeps the pattern continuous over
  // several arrive steps.
  std::uint64_t arrived = 0;
  std::uint64_t credited = 0;
  std::vector<std::uint8_t> got;
  std::string answers;

  // Does nothing unless a read is waiting. When the buffer reports nothing ready the read stays
  // waiting, so a later deliver step can still answer it; each other outcome adds one entry to
  // `answers` and ends the read.
  void answer() {
    if (!waiting) return;
    std::string said;
    switch (in.ready()) {
      case RecvBuffer::Ready::nothing:
        return;
      case RecvBuffer::Ready::data: {
        const auto n = in.fill();
        credited += n;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        said = std::to_string(n);
        break;
      }
      case RecvBuffer::Ready::end:
        said = "end";
        break;
      case RecvBuffer::Ready::reset:
        said = "reset " + std::to_string(*in.reset_code);
        break;
    }
    waiting = false;
    answers += (answers.empty() ? "" : ",") + said;
  }

  void step(const RecvStep& s) {
    switch (s.kind) {
      case RecvStep::arrive: {
        const auto bytes = pattern_bytes(arrived, s.n);
        // Passing `waiting` lets the bytes go to the pending read. The arrival itself answers
        // nobody: two arrivals before one deliver show up as a single answer.
        in.arrive(bytes.data(), bytes.size(), waiting);
        arrived += s.n;
        break;
      }
      case RecvStep::read:
        // The storage is sized before start_read sees it, because assign may reallocate. A
        // capacity of 100 with 6 bytes ready is answered at once with "6".
        buffer.assign(s.n, 0);
        in.start_read(buffer);
        waiting = true;
        answer();
        break;
      case RecvStep::deliver:
        answer();
        break;
      case RecvStep::cancel:
        // Ends the read without an answer. With a 4-byte read and arrivals of 2 and 5, four bytes
        // have to go back, so that the next reads return 3 and 4 of the 7 in order.
        in.unfill();
        waiting = false;
        break;
      case RecvStep::fin:
        // Only marks the end. Bytes still held are read first: 5 arrived bytes and reads of 3 give
        // "3,2,end".
        in.fin_received = true;
        break;
      case RecvStep::reset:
        in.reset(s.n);
        break;
      case RecvStep::discard:
        // Discarded bytes count as credited. In the last case 3 of 16 bytes were read, so the
        // discard has to account for the other 13.
        credited += in.discard();
        break;
    }
  }
};

TEST(StreamBuffer, ReceivingKeepsOrderCreditsEachByteOnceAndEndsAfterTheData) {
  using S = RecvStep;
  struct Case {
    const char* name;
    std::vector<RecvStep> steps;
    std::string answers;
  } cases[] = {
      {"a waiting reader takes bytes straight into its buffer", {{S::read, 8}, {S::arrive, 5}, {S::deliver}}, "5"},
      {"what does not fit waits for the next read",
       {{S::read, 4}, {S::arrive, 10}, {S::deliver}, {S::read, 100}},
       "4,6"},
      {"bytes kept earlier come before later arrivals",
       {{S::read, 2}, {S::arrive, 5}, {S::arrive, 4}, {S::deliver}, {S::read, 3}, {S::arrive, 2}, {S::read, 100}},
       "2,3,6"},
      {"a cancelled read puts its bytes back in front of those kept",
       {{S::read, 4}, {S::arrive, 2}, {S::arrive, 5}, {S::cancel}, {S::read, 3}, {S::read, 100}},
       "3,4"},
      {"arrivals across chunk boundaries, and one larger than a chunk",
       {{S::arrive, kChunk - 1}, {S::arrive, 2}, {S::arrive, 2 * kChunk + 3}, {S::read, kBig}, {S::read, kBig}},
       std::to_string(kBig) + ",4"},
      {"the end comes after the data before it",
       {{S::arrive, 5}, {S::fin}, {S::read, 3}, {S::read, 3}, {S::read, 3}},
       "3,2,end"},
      {"a waiting reader learns of the end", {{S::read, 10}, {S::fin}, {S::deliver}}, "end"},
      {"a reset comes after the bytes that arrived before it",
       {{S::arrive, 4}, {S::reset, 7}, {S::read, 10}, {S::read, 10}},
       "4,reset 7"},
      {"a reset after the end changes nothing",
       {{S::arrive, 1}, {S::fin}, {S::reset, 9}, {S::read, 10}, {S::read, 10}},
       "1,end"},
      {"the first reset code stands", {{S::reset, 3}, {S::reset, 4}, {S::read, 10}}, "reset 3"},
      {"bytes thrown away are credited too", {{S::arrive, 10}, {S::read, 3}, {S::arrive, 6}, {S::discard}}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reader and pool per case, so offsets start at 0 and no chunk state carries over.
    Reader r;
    for (const auto& s : c.steps) {
      r.step(s);
      // Checked after each step, not just at the end: a byte is credited, kept in the buffer, or
      // placed in a read not yet answered. After a 4-byte read meets 10 arrivals nothing is
      // credited, and the two other terms must add up to 10.
      ASSERT_EQ(r.credited + r.in.buffered + r.in.read_filled, r.arrived) << "a byte went missing or was counted twice";
    }
    EXPECT_EQ(r.answers, c.answers);
    EXPECT_EQ(r.got, pattern_bytes(0, r.got.size())) << "bytes out of order";
  }
}

// The meaning of `n` changes with the kind: a length for write, a ceiling for the whole step for
// send, an absolute stream offset for ack. finish and stop ignore it.
struct SendStep {
  enum Kind { write, send, ack, finish, stop } kind;
  std::uint64_t n = 0;  // bytes written, bytes QUIC takes at most, or the offset acknowledged
};

// Plays the connection's part: a write copies in what fits and waits for acknowledgements to make
// room for the rest; QUIC takes what `unsent` offers (the FIN with the last byte).
struct Writer {
  ChunkPool pool;
  SendBuffer out{pool};
  // Kept across steps, since a write that does not fit whole is continued by later ack steps.
  std::vector<std::uint8_t> source;
  // "w" and "a" entries give the bytes of the write still waiting for room; "s" gives the bytes
  // taken, with "F" once the FIN has been sent.
  std::string trace;

  void note(const std::string& s) { trace += (trace.empty() ? "" : " ") + s; }

  void step(const SendStep& s) {
    switch (s.kind) {
      case SendStep::write:
        source = pattern_bytes(out.end, s.n);
        out.start_write(source);
        out.take_from_writer();
        note("w" + std::to_string(out.write_left));
        break;
      case SendStep::send: {
        // As a flush does: offer what is unsent until QUIC takes less than offered.
        std::uint64_t taken = 0;
        // One offer spans at most four pieces, so a large send takes several rounds. Each round
        // starts from `out.sent`, which took() moves on.
        for (;;) {
          std::array<ngtcp2_vec, 4> vec;
          const auto count = out.unsent(vec);
          std::vector<std::uint8_t> offered;
          for (std::size_t i = 0; i < count; ++i) offered.insert(offered.end(), vec[i].base, vec[i].base + vec[i].len);
          ASSERT_EQ(offered, pattern_bytes(out.sent, offered.size())) << "unsent bytes out of place";
          // The FIN can ride only on an offer that reaches the end of the data. With 10 bytes
          // written and a ceiling of 4, the offer qualifies but only 4 are taken, so took() gets
          // no FIN; the next send takes 6 and carries it.
          const bool fin = out.fin_wanted && !out.fin_sent && out.sent + offered.size() == out.end;
          const auto t = std::min<std::uint64_t>(s.n - taken, offered.size());
          // Taking nothing ends the step, except when a FIN is due with no bytes left to carry it.
          if (t == 0 && !(fin && offered.empty())) break;
          out.took(t, fin && t == offered.size());
          taken += t;
          if (t < offered.size() || offered.empty()) break;
        }
        note("s" + std::to_string(taken) + (out.fin_sent ? "F" : ""));
        break;
      }
      case SendStep::ack:
        // The acknowledgement comes first, as it may free the room that take_from_writer then
        // fills. Acknowledging kChunk - 1 leaves 100 bytes waiting; one byte more lets them in.
        out.on_acked(s.n);
        out.take_from_writer();
        note("a" + std::to_string(out.write_left));
        break;
      case SendStep::finish:
        out.fin_wanted = true;
        break;
      case SendStep::stop:
        out.done = true;
        break;
    }
  }
};

TEST(StreamBuffer, SendingHoldsBytesUntilAcknowledgedWithinItsLimit) {
  using S = SendStep;
  constexpr auto kAll = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::vector<SendStep> steps;
    std::string trace;
    bool pending;
    bool all_acked;
  } cases[] = {
      {"a write past the limit waits for acknowledgements, which free whole chunks only",
       {{S::write, kSendBuffer + 100}, {S::send, kAll}, {S::ack, kChunk - 1}, {S::ack, kChunk}, {S::send, kAll}},
       "w100 s" + std::to_string(kSendBuffer) + " a100 a0 s100",
       false,
       false},
      {"QUIC taking a few bytes at a time gets them in order across chunks",
       {{S::write, 2 * kChunk + 5}, {S::send, 100}, {S::send, kChunk}, {S::send, kAll}},
       "w0 s100 s" + std::to_string(kChunk) + " s" + std::to_string(kChunk - 95),
       false,
       false},
      {"the FIN goes with the last byte and counts once acknowledged",
       {{S::write, 10}, {S::finish}, {S::send, 4}, {S::send, kAll}, {S::ack, 9}, {S::ack, 10}},
       "w0 s4 s6F a0 a0",
       false,
       true},
      {"a FIN alone", {{S::finish}, {S::send, kAll}}, "s0F", false, true},
      {"a finished stream with bytes left is still pending",
       {{S::write, 10}, {S::finish}, {S::send, 9}},
       "w0 s9",
       true,
       false},
      {"a stopped stream has nothing pending", {{S::write, 10}, {S::stop}}, "w0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    for (const auto& s : c.steps) {
      w.step(s);
      // Both limits are checked after each step: the span from `base` to `end` stays within
      // kSendBuffer, and the chunk count may exceed kSendBuffer / kChunk by one.
      ASSERT_LE(w.out.end - w.out.base, kSendBuffer) << "more buffered than the limit";
      ASSERT_LE(w.out.chunks.size(), kSendBuffer / kChunk + 1);
    }
    EXPECT_EQ(w.trace, c.trace);
    EXPECT_EQ(w.out.has_pending(), c.pending);
    EXPECT_EQ(w.out.all_acked(), c.all_acked);
  }
}

}  // namespace
}  // namespace kavor::p2p
