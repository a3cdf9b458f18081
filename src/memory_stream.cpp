#include "memory_stream.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace lk {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

class MemoryPipe;
class ParkedOps;

namespace {

// A parked read or write. Its buffers are the caller's and stay valid until it completes.
struct PendingOp {
  IoHandler handler;
  // The completion executor with outstanding work: a parked operation keeps its
  // io_context running, as Asio's own operations do.
  asio::any_io_executor work;
  ReadBuffers read_buffers;
  WriteBuffers write_buffers;
  std::size_t total = 0;
  int direction = 0;
  bool is_read = false;
  bool done = false;
  std::weak_ptr<MemoryPipe> pipe;
  ParkedOps* registry = nullptr;  // where it is listed while parked
};
using OpPtr = std::shared_ptr<PendingOp>;

}  // namespace

// The operations parked on behalf of one execution context. A parked handler lives in
// the pipe, not in its io_context, so without this a context destroyed while one of
// its coroutines waits on a pipe would leave that handler behind, for the other end to
// post into freed memory later. At the context's shutdown the waiting handlers are
// destroyed instead, as the context does with its sockets' operations.
class ParkedOps : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedOps(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context has shut down: the caller drops the operation.
  bool add(const OpPtr& op) {
    std::lock_guard lk(mutex_);
    if (shut_down_) return false;
    ops_.emplace(op.get(), op);
    op->registry = this;
    return true;
  }
  void remove(PendingOp& op) {
    std::lock_guard lk(mutex_);
    ops_.erase(&op);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<PendingOp*, std::weak_ptr<PendingOp>> ops_;
};

namespace {

// Completions decided under the pipe's mutex and posted before it is released: whoever
// sees an operation done under the mutex knows its handler already sits in its
// context's queue (which the context's own shutdown then owns). Posting runs nothing
// inline, so holding the mutex meanwhile cannot deadlock.
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() {
    for (auto& r : ready_) {
      asio::post(r.work, [h = std::move(r.handler), ec = r.ec, n = r.n]() mutable { std::move(h)(ec, n); });
    }
  }
  void add(PendingOp& op, error_code ec, std::size_t n) {
    op.done = true;
    if (op.registry) op.registry->remove(op);
    // Built in place: Boost 1.81's any_completion_handler move assignment recurses
    // without end, so handlers are only ever move-constructed.
    ready_.push_back(Ready{std::move(op.handler), std::move(op.work), ec, n});
  }
  void add(IoHandler handler, asio::any_io_executor work, error_code ec, std::size_t n) {
    ready_.push_back(Ready{std::move(handler), std::move(work), ec, n});
  }

 private:
  struct Ready {
    IoHandler handler;
    asio::any_io_executor work;
    error_code ec;
    std::size_t n;
  };
  std::vector<Ready> ready_;
};

std::size_t total_size(const auto& buffers) {
  std::size_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

}  // namespace

// One direction: a ring of `capacity` bytes written by one end and read by the other.
struct Direction {
  std::vector<unsigned char> ring;
  std::size_t head = 0;  // first unread byte
  std::size_t size = 0;  // bytes buffered
  bool write_closed = false;  // the writer shut down or closed: end of stream after `size`
  bool read_closed = false;   // the reader closed: nothing will ever be read again
  std::deque<OpPtr> readers;
  std::deque<OpPtr> writers;

  std::size_t capacity() const { return ring.size(); }

  // Moves buffered bytes into the reader's buffers; returns how many.
  std::size_t copy_out(const ReadBuffers& to) {
    std::size_t first = std::min(size, capacity() - head);
    std::array<asio::const_buffer, 2> from{asio::const_buffer(ring.data() + head, first),
                                            asio::const_buffer(ring.data(), size - first)};
    std::size_t n = asio::buffer_copy(to, from);
    head = (head + n) % capacity();
    size -= n;
    if (size == 0) head = 0;  // keeps the next run of bytes contiguous
    return n;
  }

  // Moves bytes from the writer's buffers into free space; returns how many.
  std::size_t copy_in(const WriteBuffers& from) {
    std::size_t tail = (head + size) % capacity();
    std::size_t free = capacity() - size;
    std::size_t first = std::min(free, capacity() - tail);
    std::array<asio::mutable_buffer, 2> to{asio::mutable_buffer(ring.data() + tail, first),
                                           asio::mutable_buffer(ring.data(), free - first)};
    std::size_t n = asio::buffer_copy(to, from);
    size += n;
    return n;
  }
};

class MemoryPipe : public std::enable_shared_from_this<MemoryPipe> {
 public:
  explicit MemoryPipe(std::size_t capacity) {
    for (auto& d : dirs_) d.ring.resize(capacity);
  }

  void read(int side, ReadBuffers&& buffers, IoHandler handler, asio::any_io_executor ex) {
    start(side, true, std::move(buffers), {}, std::move(handler), std::move(ex));
  }
  void write(int side, WriteBuffers&& buffers, IoHandler handler, asio::any_io_executor ex) {
    start(side, false, {}, std::move(buffers), std::move(handler), std::move(ex));
  }

  void shutdown_send(int side) {
    std::lock_guard lk(mutex_);
    Completions c;
    if (closed_[side]) return;
    shut_writer(dirs_[side], c);
  }

  void close(int side) {
    std::lock_guard lk(mutex_);
    Completions c;
    if (closed_[side]) return;
    closed_[side] = true;
    shut_writer(dirs_[side], c);
    Direction& in = dirs_[1 - side];
    in.read_closed = true;
    in.size = 0;
    in.head = 0;
    abort_all(in.readers, asio::error::operation_aborted, c);
    abort_all(in.writers, asio::error::broken_pipe, c);  // the peer's writes
  }

  bool is_open(int side) const {
    std::lock_guard lk(mutex_);
    return !closed_[side];
  }

 private:
  // Direction `side` carries what end `side` writes; the other end reads it.
  static int read_direction(int side) { return 1 - side; }

  void start(int side, bool is_read, ReadBuffers rb, WriteBuffers wb, IoHandler handler, asio::any_io_executor ex) {
    auto work = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
    auto& registry = asio::use_service<ParkedOps>(
        asio::query(work, asio::execution::context_as<asio::execution_context&>));
    std::optional<Dropped> dropped;  // destroyed after the mutex is released
    std::lock_guard lk(mutex_);
    Completions c;
    int dir = is_read ? read_direction(side) : side;
    Direction& d = dirs_[dir];
    if (closed_[side]) return c.add(std::move(handler), std::move(work), asio::error::bad_descriptor, 0);
    if (!is_read && (d.write_closed || d.read_closed)) {
      return c.add(std::move(handler), std::move(work), asio::error::broken_pipe, 0);
    }
    std::size_t total = is_read ? total_size(rb) : total_size(wb);
    if (total == 0) return c.add(std::move(handler), std::move(work), {}, 0);

    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<PendingOp>(PendingOp{std::move(handler), std::move(work), std::move(rb),
                                                    std::move(wb), total, dir, is_read, false, weak_from_this()});
    (is_read ? d.readers : d.writers).push_back(op);
    pump(d, c);
    if (op->done) return;
    if (!registry.add(op)) {
      unpark(*op, dropped, c);  // the context has shut down: nothing will run the handler
      return;
    }
    if (slot.is_connected()) {
      // The slot may fire after the operation completed (it stays installed until the
      // caller's next operation); `done` makes that a no-op.
      slot.assign([weak_pipe = weak_from_this(), weak_op = std::weak_ptr<PendingOp>(op)](asio::cancellation_type) {
        auto pipe = weak_pipe.lock();
        auto op = weak_op.lock();
        if (pipe && op) pipe->cancel(*op);
      });
    }
  }

 public:
  // Destroys a parked operation's handler without running it (its context shut down).
  void drop(PendingOp& op) {
    std::optional<Dropped> dropped;
    std::lock_guard lk(mutex_);
    Completions c;
    if (!op.done) unpark(op, dropped, c);
  }

 private:
  struct Dropped {
    IoHandler handler;
    asio::any_io_executor work;
  };

  // Takes a parked operation out without completing it (mutex held); its handler moves
  // to `dropped`, to be destroyed once the mutex is released, since destroying it may
  // destroy a stream end and so close it.
  void unpark(PendingOp& op, std::optional<Dropped>& dropped, Completions& c) {
    op.done = true;
    if (op.registry) op.registry->remove(op);
    Direction& d = dirs_[op.direction];
    auto& queue = op.is_read ? d.readers : d.writers;
    auto it = std::find_if(queue.begin(), queue.end(), [&](const OpPtr& p) { return p.get() == &op; });
    if (it != queue.end()) queue.erase(it);
    dropped.emplace(Dropped{std::move(op.handler), std::move(op.work)});
    pump(d, c);
  }

  void cancel(PendingOp& op) {
    std::lock_guard lk(mutex_);
    Completions c;
    if (op.done) return;
    Direction& d = dirs_[op.direction];
    auto& queue = op.is_read ? d.readers : d.writers;
    auto it = std::find_if(queue.begin(), queue.end(), [&](const OpPtr& p) { return p.get() == &op; });
    if (it != queue.end()) queue.erase(it);
    c.add(op, asio::error::operation_aborted, 0);
    pump(d, c);  // the operations queued behind it may proceed
  }

  // Serves parked readers and writers of `d` while either can make progress (mutex held).
  void pump(Direction& d, Completions& c) {
    for (bool progress = true; progress;) {
      progress = false;
      if (!d.readers.empty() && (d.size > 0 || d.write_closed)) {
        OpPtr op = std::move(d.readers.front());
        d.readers.pop_front();
        if (d.size > 0) {
          c.add(*op, {}, d.copy_out(op->read_buffers));
        } else {
          c.add(*op, asio::error::eof, 0);
        }
        progress = true;
      }
      if (!d.writers.empty() && d.size < d.capacity()) {
        OpPtr op = std::move(d.writers.front());
        d.writers.pop_front();
        c.add(*op, {}, d.copy_in(op->write_buffers));
        progress = true;
      }
    }
  }

  void shut_writer(Direction& out, Completions& c) {
    if (out.write_closed) return;
    out.write_closed = true;
    abort_all(out.writers, asio::error::operation_aborted, c);
    pump(out, c);  // parked readers see end of stream
  }

  static void abort_all(std::deque<OpPtr>& queue, error_code ec, Completions& c) {
    for (auto& op : queue) c.add(*op, ec, 0);
    queue.clear();
  }

  mutable std::mutex mutex_;
  std::array<Direction, 2> dirs_;
  std::array<bool, 2> closed_{false, false};
};

void ParkedOps::shutdown() {
  std::unordered_map<PendingOp*, std::weak_ptr<PendingOp>> ops;
  {
    std::lock_guard lk(mutex_);
    shut_down_ = true;
    ops.swap(ops_);
  }
  // Each pipe's mutex is taken for every listed operation, even one that completed
  // meanwhile: after that nothing refers to this registry any more.
  for (auto& [raw, weak] : ops) {
    auto op = weak.lock();
    if (!op) continue;
    if (auto pipe = op->pipe.lock()) pipe->drop(*op);
  }
}

}  // namespace detail

MemoryStream::MemoryStream(std::shared_ptr<detail::MemoryPipe> pipe, int side, executor_type ex)
    : pipe_(std::move(pipe)), side_(side), executor_(std::move(ex)) {}

// The executor is copied, not moved: a moved-from end still completes its (failing)
// operations somewhere.
MemoryStream::MemoryStream(MemoryStream&& other) noexcept
    : pipe_(std::move(other.pipe_)), side_(other.side_), executor_(other.executor_) {}

MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
  if (this != &other) {
    close();
    pipe_ = std::move(other.pipe_);
    side_ = other.side_;
    executor_ = other.executor_;
  }
  return *this;
}

MemoryStream::~MemoryStream() { close(); }

void MemoryStream::start_read(detail::ReadBuffers&& buffers, detail::IoHandler handler, asio::any_io_executor ex) {
  if (!pipe_) {
    auto work = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
    asio::post(work, [h = std::move(handler)]() mutable { std::move(h)(asio::error::bad_descriptor, 0); });
    return;
  }
  pipe_->read(side_, std::move(buffers), std::move(handler), std::move(ex));
}

void MemoryStream::start_write(detail::WriteBuffers&& buffers, detail::IoHandler handler, asio::any_io_executor ex) {
  if (!pipe_) {
    auto work = asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked);
    asio::post(work, [h = std::move(handler)]() mutable { std::move(h)(asio::error::bad_descriptor, 0); });
    return;
  }
  pipe_->write(side_, std::move(buffers), std::move(handler), std::move(ex));
}

void MemoryStream::shutdown_send() {
  if (pipe_) pipe_->shutdown_send(side_);
}

void MemoryStream::close() {
  if (pipe_) pipe_->close(side_);
}

bool MemoryStream::is_open() const { return pipe_ && pipe_->is_open(side_); }

asio::ip::tcp::endpoint MemoryStream::local_endpoint() const {
  return {asio::ip::address_v4::loopback(), 8787};
}

asio::ip::tcp::endpoint MemoryStream::remote_endpoint() const {
  return {asio::ip::address_v4::loopback(), 8787};
}

std::pair<MemoryStream, MemoryStream> make_memory_duplex(asio::any_io_executor a, asio::any_io_executor b,
                                                         std::size_t capacity_per_direction) {
  if (capacity_per_direction == 0) throw std::invalid_argument("memory duplex needs a capacity of at least 1 byte");
  auto pipe = std::make_shared<detail::MemoryPipe>(capacity_per_direction);
  return {MemoryStream(pipe, 0, std::move(a)), MemoryStream(pipe, 1, std::move(b))};
}

void teardown(boost::beast::role_type, MemoryStream& stream, error_code& ec) {
  ec = {};
  stream.close();
}

}  // namespace lk
