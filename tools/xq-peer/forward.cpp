/*
 * Turns a frame into one syslog line and passes such lines from the thread that submits them to
 * the worker thread that runs a transport. A message stays in the queue while it is being sent:
 * the worker copies it with front(), sends it, and only then calls remove() or discard(). An empty
 * queue therefore means that everything was dealt with, which is what shutdown waits for. One
 * mutex guards the queue and the stop flag, and one condition variable wakes both sides.
 */
#include "forward.h"

#include <chrono>

#include "forward_link.h"
#include "print.h"
#include "stop.h"

namespace xq_peer {
namespace {

constexpr int kFacilityUser = 1;
// RFC 5424 wants an enterprise number behind the @ of a private SD-ID;
// 32473 is the one RFC 5612 keeps for documentation and examples.
constexpr std::string_view kStructuredDataId = "xq@32473";

// PRINTUSASCII (33..126) of at most limit bytes, or the NILVALUE "-".
std::string header_field(std::string_view text, std::size_t limit) {
    // Each byte outside the range becomes one underscore, so a two-byte UTF-8 character gives two
    // and the length limit still holds.
    std::string out;
    for (unsigned char c : text.substr(0, limit))
        out.push_back(c >= 33 && c <= 126 ? static_cast<char>(c) : '_');
    return out.empty() ? "-" : out;
}

}  // namespace

std::optional<ForwardTarget> parse_forward_url(std::string_view url) {
    ForwardTarget target;
    if (url.starts_with("udp://")) {
        target.transport = Transport::udp;
    } else if (url.starts_with("tcp://")) {
        target.transport = Transport::tcp;
    } else if (url.starts_with("relp://")) {
        target.transport = Transport::relp;
    } else {
        return std::nullopt;
    }
    url.remove_prefix(url.find("://") + 3);
    std::size_t colon;
    if (url.starts_with('[')) {
        // "[::1]:514" has its bracket at 4, which gives host "::1", the colon at 5 and port "514".
        const std::size_t close = url.find(']');
        if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':')
            return std::nullopt;
        target.host = std::string(url.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = url.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        target.host = std::string(url.substr(0, colon));
    }
    target.port = std::string(url.substr(colon + 1));
    // Five characters at most keep the sum below from overflowing; 99999 still fails the range
    // check.
    if (target.host.empty() || target.port.empty() || target.port.size() > 5) return std::nullopt;
    long port = 0;
    for (char c : target.port) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return target;
}

std::string structured_data_value(std::string_view text) {
    // A PARAM-VALUE is UTF-8: a byte that is not becomes the \xNN of the
    // terminal's and the JSON's text, its backslash escaped here in turn.
    const std::string valid = lossless_text(text);
    std::string out;
    for (char c : valid) {
        if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string syslog_message(const Frame &frame, const std::optional<LogLine> &line,
                           std::string_view host) {
    // A frame that is no log line has no level; it goes as a notice.
    const int severity = line ? line->level : 5;
    // Appended piece by piece: GCC 12 at -O3 takes "<" + std::string for
    // an overlapping copy (-Wrestrict) and fails the build.
    std::string out = "<";
    // PRI is facility times 8 plus severity: a frame without a log line gives 1 * 8 + 5, so
    // "<13>".
    out += std::to_string(kFacilityUser * 8 + severity);
    out += ">1 ";
    out += time_text(frame.received, true);
    out.push_back(' ');
    // Emptiness is tested first because header_field would turn an empty host into "-" and the
    // source address would be lost.
    out += host.empty() ? address_text(frame.source) : header_field(host, 255);
    out.push_back(' ');
    if (line) {
        // APP-NAME may hold no blank, so "radar app" and "radar_app" share
        // one; the name as the process has it tells them apart.
        out += header_field(line->name, 48);
        out.push_back(' ');
        out += std::to_string(line->pid);
        out += " - [";
        out += kStructuredDataId;
        out += " tid=\"";
        out += std::to_string(line->tid);
        out += "\" name=\"";
        out += structured_data_value(line->name);
        out += "\"] ";
        out.append(line->text);
    } else {
        // In header order: no APP-NAME, no PROCID, "frame" as MSGID, no structured data.
        out += "- - frame - ";
        out.append(without_padding(frame.payload));
    }
    return out;
}

std::string octet_counted(std::string_view message) {
    // The length counts bytes, not characters: "hello" becomes "5 hello".
    return std::to_string(message.size()) + " " + std::string(message);
}

bool MessageQueue::push(std::string message) {
    {
        std::lock_guard hold(mutex_);
        // When full, the new message is refused and the older ones keep their place.
        if (queue_.size() >= limit_) {
            dropped_.fetch_add(1);
            return false;
        }
        queue_.push_back(std::move(message));
    }
    wake_.notify_all();
    return true;
}

bool MessageQueue::wait_for_message() {
    std::unique_lock hold(mutex_);
    // Stopping wins over waiting messages; what is left stays queued for drop_the_rest().
    wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
    return !stopping_;
}

MessageQueue::Wait MessageQueue::wait_for_message(int idle_ms) {
    std::unique_lock hold(mutex_);
    const bool woken = wake_.wait_for(hold, std::chrono::milliseconds(idle_ms),
                                      [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return Wait::stopping;
    return woken ? Wait::message : Wait::idle;
}

bool MessageQueue::pause(int delay_ms) {
    std::unique_lock hold(mutex_);
    // The predicate ignores the queue, so a push during the pause does not cut the retry delay
    // short.
    wake_.wait_for(hold, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
    return !stopping_;
}

bool MessageQueue::stopping() {
    std::lock_guard hold(mutex_);
    return stopping_;
}

std::vector<std::string> MessageQueue::front(std::size_t max_bytes) {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    std::size_t bytes = 0;
    for (const std::string &message : queue_) {
        // The first message passes whatever its size, so front(0) yields exactly one. With sizes
        // 40, 50 and 20 and a limit of 100, the first two go: 110 would be too many.
        if (!out.empty() && bytes + message.size() > max_bytes) break;
        out.push_back(message);
        bytes += message.size();
    }
    return out;
}

void MessageQueue::remove(std::size_t count) {
    {
        std::lock_guard hold(mutex_);
        queue_.erase(queue_.begin(),
                     queue_.begin() + static_cast<long>(std::min(count, queue_.size())));
    }
    // drain_and_stop() may be waiting for the queue to become empty.
    wake_.notify_all();
}

void MessageQueue::discard(std::size_t count) {
    remove(count);
    // Added as given, not clamped as in remove(), so count must not exceed what is queued.
    dropped_.fetch_add(count);
}

void MessageQueue::drain_and_stop(int linger_ms) {
    std::unique_lock hold(mutex_);
    wake_.wait_for(hold, std::chrono::milliseconds(linger_ms), [&] { return queue_.empty(); });
    // Set under the mutex so that a worker about to wait cannot miss it. Nothing resets it: a
    // stopped queue stays stopped.
    stopping_ = true;
    hold.unlock();
    wake_.notify_all();
}

void MessageQueue::drop_the_rest() {
    std::lock_guard hold(mutex_);
    dropped_.fetch_add(queue_.size());
    queue_.clear();
}

std::unique_ptr<Forwarder> Forwarder::open(const ForwardTarget &target, std::size_t queue_limit,
                                           std::string &error) {
    std::unique_ptr<ForwardLink> link;
    switch (target.transport) {
        case Transport::udp:
            link = open_udp_forward(target, error);
            break;
        case Transport::tcp:
            link = open_tcp_forward(target, error);
            break;
        case Transport::relp:
            link = open_relp_forward(target, error);
            break;
    }
    if (!link) return nullptr;
    std::unique_ptr<Forwarder> forwarder(new Forwarder(std::move(link), queue_limit));
    // Started last, once the queue and link exist. The raw pointer stays valid because the
    // Forwarder lives on the heap and its destructor joins the worker before the members go.
    forwarder->worker_ =
        thread_without_stop_signals([raw = forwarder.get()] { raw->link_->run(raw->queue_); });
    return forwarder;
}

Forwarder::Forwarder(std::unique_ptr<ForwardLink> link, std::size_t queue_limit)
    : queue_(queue_limit), link_(std::move(link)) {}

Forwarder::~Forwarder() {
    finish(0);
}

std::string Forwarder::summary(std::string_view url) const {
    return link_->summary(url, queue_.dropped());
}

void Forwarder::finish(int linger_ms) {
    // A second call, such as the destructor's after an explicit finish(), does nothing.
    if (!worker_.joinable()) return;
    queue_.drain_and_stop(linger_ms);
    // The join comes before the rest is dropped, since the worker may still remove messages it has
    // just sent. It can outlast linger_ms: the RELP worker settles its unanswered messages after
    // the stop.
    worker_.join();
    queue_.drop_the_rest();
}

}  // namespace xq_peer
