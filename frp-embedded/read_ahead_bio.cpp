#include "read_ahead_bio.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace quorvel::frp {

namespace {

struct ReadAhead {
  int fd;
  std::vector<unsigned char> buf;
  std::size_t head = 0;
  std::size_t tail = 0;
};

ReadAhead* state(BIO* b) { return static_cast<ReadAhead*>(BIO_get_data(b)); }

int read_ex(BIO* b, char* out, std::size_t n, std::size_t* got) {
  *got = 0;
  BIO_clear_retry_flags(b);
  auto* r = state(b);
  if (r->head == r->tail) {
    r->head = r->tail = 0;
    ssize_t k = ::recv(r->fd, r->buf.data(), r->buf.size(), 0);
    if (k == 0) {
      // As the socket source does: OpenSSL tells an end without close_notify by it.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (k < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
      return 0;
    }
    r->tail = static_cast<std::size_t>(k);
  }
  std::size_t m = std::min(n, r->tail - r->head);
  std::memcpy(out, r->buf.data() + r->head, m);
  r->head += m;
  *got = m;
  return 1;
}

long ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_PENDING: {
      auto* r = state(b);
      return static_cast<long>(r->tail - r->head);
    }
    default:
      return 0;
  }
}

int destroy(BIO* b) {
  delete state(b);
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

const BIO_METHOD* method() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "read-ahead socket");
    if (m && (!BIO_meth_set_read_ex(m, read_ex) || !BIO_meth_set_ctrl(m, ctrl) || !BIO_meth_set_destroy(m, destroy))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return m;
}

}  // namespace

BIO* new_read_ahead_bio(int fd, std::span<const unsigned char> first, std::size_t capacity) {
  const BIO_METHOD* m = method();
  if (!m) return nullptr;
  auto* r = new (std::nothrow) ReadAhead{fd, {}};
  if (!r) return nullptr;
  try {
    r->buf.resize(std::max(capacity, first.size()));
  } catch (...) {
    delete r;
    return nullptr;
  }
  std::copy(first.begin(), first.end(), r->buf.begin());
  r->tail = first.size();
  BIO* b = BIO_new(m);
  if (!b) {
    delete r;
    return nullptr;
  }
  BIO_set_data(b, r);
  BIO_set_init(b, 1);
  return b;
}

}  // namespace quorvel::frp
