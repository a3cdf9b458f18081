#include "frames.hpp"

#include <algorithm>

#include "kit/log.hpp"
#include "log_targets.hpp"

namespace larkspire_tunnel::frames {

namespace {

void put_header(Bytes& out, std::uint8_t type, std::uint32_t id) {
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(id >> 24));
  out.push_back(static_cast<std::uint8_t>(id >> 16));
  out.push_back(static_cast<std::uint8_t>(id >> 8));
  out.push_back(static_cast<std::uint8_t>(id));
}

std::vector<Bytes> cut(std::uint8_t type, std::uint32_t id, ByteView payload, bool mark_more) {
  std::vector<Bytes> out;
  std::size_t pieces = payload.empty() ? 1 : (payload.size() + kPiecePayload - 1) / kPiecePayload;
  out.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t at = i * kPiecePayload;
    std::size_t n = std::min(kPiecePayload, payload.size() - at);
    bool last = i + 1 == pieces;
    std::uint8_t t = mark_more && !last ? static_cast<std::uint8_t>(type | kMoreBit) : type;
    out.push_back(encode(t, id, payload.subspan(at, n)));
  }
  return out;
}
}  // namespace

Bytes encode(std::uint8_t type, std::uint32_t stream_id, ByteView payload) {
  Bytes out;
  out.reserve(kHeaderBytes + payload.size());
  put_header(out, type, stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<Bytes> encode_split(std::uint8_t type, std::uint32_t stream_id, ByteView payload) {
  return cut(type, stream_id, payload, false);
}

std::vector<Bytes> encode_chunked(std::uint8_t type, std::uint32_t stream_id, ByteView payload) {
  return cut(type, stream_id, payload, true);
}

std::optional<Parsed> parse(ByteView m) {
  if (m.size() < kHeaderBytes) return std::nullopt;
  std::uint32_t id = (std::uint32_t{m[1]} << 24) | (std::uint32_t{m[2]} << 16) | (std::uint32_t{m[3]} << 8) | m[4];
  return Parsed{m[0], id, m.subspan(kHeaderBytes)};
}

void Reassembler::drop(std::map<Key, Bytes>::iterator it) {
  held_ -= it->second.size();
  partial_.erase(it);
}

std::optional<Frame> Reassembler::feed(ByteView message) {
  auto p = parse(message);
  if (!p) return std::nullopt;
  Key key{static_cast<std::uint8_t>(p->type & ~kMoreBit), p->stream_id};
  auto it = partial_.find(key);

  if (!(p->type & kMoreBit)) {
    // The final piece is not measured: it is bounded by the message size.
    if (it == partial_.end()) return Frame{key.second, key.first, Bytes(p->payload.begin(), p->payload.end())};
    held_ -= it->second.size();
    Bytes joined = std::move(it->second);
    partial_.erase(it);
    joined.insert(joined.end(), p->payload.begin(), p->payload.end());
    return Frame{key.second, key.first, std::move(joined)};
  }

  std::size_t have = it == partial_.end() ? 0 : it->second.size();
  bool new_entry = it == partial_.end();
  if (have + p->payload.size() > limit_ || held_ + p->payload.size() > total_limit_ ||
      (new_entry && partial_.size() >= max_partials_)) {
    if (!new_entry) drop(it);
    LK_LOG_WARN(log_target::frames, "重组消息超上限,丢弃 ({}, {})", key.first, key.second);
    return std::nullopt;
  }
  if (new_entry) it = partial_.emplace(key, Bytes{}).first;
  it->second.insert(it->second.end(), p->payload.begin(), p->payload.end());
  held_ += p->payload.size();
  return std::nullopt;
}

}  // namespace larkspire_tunnel::frames
