/*
 * Moves stream bytes between application buffers and QUIC through 64 KiB blocks borrowed from a
 * shared pool. Outgoing bytes are copied into blocks, lent to QUIC by pointer and recycled once
 * acknowledged. Incoming bytes go straight to a waiting reader where possible, else into blocks
 * that later reads drain.
 */
#include "p2p/detail/stream_buffer.h"

#include <cstring>

namespace kavor::p2p {

void SendBuffer::take_from_writer() {
  while (write_left > 0 && end - base < kSendBuffer) {
    if (chunks.empty() || chunks.back().size() == kChunk) chunks.push_back(pool->take());
    auto& last = chunks.back();
    // Never exceeds the block's reserved room, so the insert cannot reallocate and move bytes QUIC
    // still points to.
    const std::size_t n =
        std::min({write_left, kChunk - last.size(), static_cast<std::size_t>(kSendBuffer - (end - base))});
    last.insert(last.end(), write_data, write_data + n);
    write_data += n;
    write_left -= n;
    end += n;
  }
}

std::size_t SendBuffer::unsent(std::span<ngtcp2_vec> vec) const {
  std::size_t n = 0;
  // Division works because every block before the last is full: with base 65536 and sent 150000,
  // 84464 gives block 1, offset 18928.
  std::size_t idx = static_cast<std::size_t>((sent - base) / kChunk);
  std::size_t inner = static_cast<std::size_t>((sent - base) % kChunk);
  for (; idx < chunks.size() && n < vec.size(); ++idx, inner = 0) {
    if (chunks[idx].size() > inner) {
      vec[n++] = {const_cast<std::uint8_t*>(chunks[idx].data() + inner), chunks[idx].size() - inner};
    }
  }
  return n;
}

void SendBuffer::on_acked(std::uint64_t upto) {
  acked = std::max(acked, upto);
  // A part-filled last block stays even when fully acknowledged, since the writer still appends to
  // it.
  while (!chunks.empty() && chunks.front().size() == kChunk && base + kChunk <= acked) {
    pool->give(std::move(chunks.front()));
    chunks.pop_front();
    base += kChunk;
  }
}

void RecvBuffer::arrive(const std::uint8_t* data, std::size_t len, bool reader_waiting) {
  // With older bytes kept, writing directly would hand the reader newer bytes first.
  if (reader_waiting && kept.empty() && read_filled < read_capacity) {
    const std::size_t direct = std::min(len, read_capacity - read_filled);
    std::memcpy(read_into + read_filled, data, direct);
    read_filled += direct;
    data += direct;
    len -= direct;
  }
  if (len == 0) return;
  if (kept.empty() || kept.back().size() + len > kChunk) {
    if (len <= kChunk) {
      kept.push_back(pool->take());
    } else {
      kept.emplace_back();
      kept.back().reserve(len);
    }
  }
  auto& last = kept.back();
  last.insert(last.end(), data, data + len);
  buffered += len;
}

std::size_t RecvBuffer::fill() {
  const std::size_t direct = read_filled;
  std::size_t copied = direct;
  read_filled = 0;
  while (copied < read_capacity && !kept.empty()) {
    auto& front = kept.front();
    const std::size_t n = std::min(read_capacity - copied, front.size() - read_pos);
    std::memcpy(read_into + copied, front.data() + read_pos, n);
    copied += n;
    read_pos += n;
    if (read_pos == front.size()) {
      pool->give(std::move(front));
      kept.pop_front();
      read_pos = 0;
    }
  }
  // Direct bytes were never counted in `buffered`, so only those copied from `kept` are
  // subtracted.
  buffered -= copied - direct;
  return copied;
}

void RecvBuffer::unfill() {
  if (read_filled == 0) return;
  // Goes in front because anything kept arrived after these bytes.
  kept.emplace_front(read_into, read_into + read_filled);
  read_pos = 0;
  buffered += read_filled;
  read_filled = 0;
}

std::uint64_t RecvBuffer::discard() {
  const auto n = buffered;
  pool->give_all(kept);
  read_pos = 0;
  buffered = 0;
  return n;
}

}  // namespace kavor::p2p
