// RELP through librelp, the library of the collector's own RELP: each
// message is answered by the collector once it has taken it, and what a
// lost session left unanswered is sent again on the next one. A message
// the collector took but could not answer before it went away may arrive
// twice; none that reached the queue is lost while the queue holds it.
#include <sys/socket.h>
// librelp.h takes size_t from the includer.
#include <sys/types.h>

// A C header without extern "C" of its own.
extern "C" {
#include <librelp.h>
}

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "forward_link.h"

namespace xq_peer {
namespace {

// Messages handed to librelp before the first of them must be answered
// (librelp's own default). Only the last this many can be unanswered.
constexpr int kWindow = 128;
// How long the collector may take to answer; past it the session counts
// as lost and what it left unanswered goes again.
constexpr unsigned kAnswerSeconds = 3;
constexpr int kConnectSeconds = 2;
// After the queue has drained or its time is up: the bound on getting the
// last messages answered.
constexpr int kSettleMs = 3000;
// A queue this long without a message: what was handed over is made sure
// of. librelp reads the collector's answers only inside a call, so with
// the device quiet a collector that hung or was replaced would otherwise
// keep the last lines unanswered until the next one or the end.
constexpr int kIdleMs = 1000;

using Clock = std::chrono::steady_clock;

class RelpLink final : public ForwardLink {
  public:
    RelpLink(relpEngine_t *engine, const ForwardTarget &target, int family)
        : engine_(engine), target_(target), family_(family) {}
    ~RelpLink() override {
        if (client_ != nullptr) relpEngineCltDestruct(engine_, &client_);
        relpEngineDestruct(&engine_);
    }
    void run(MessageQueue &queue) override;
    std::string summary(std::string_view url, uint64_t dropped) const override;

    static void no_debug_output(char *, ...) {}
    // librelp reports each lost session through this, on the thread that
    // made the call.
    static void on_error(void *user, char *, char *, relpRetVal) {
        if (user != nullptr) static_cast<RelpLink *>(user)->lost_ = true;
    }

  private:
    bool connect();
    bool hand_over(const std::string &message);
    bool close_answered();
    bool send_recent_again();
    bool confirm_recent();
    void settle();

    relpEngine_t *engine_;
    ForwardTarget target_;
    int family_;
    relpClt_t *client_ = nullptr;
    // client_ has a session, so a new connection is a reconnection that
    // sends again what the old one left unanswered.
    bool session_ = false;
    bool connected_ = false;
    bool lost_ = false;
    // The last kWindow messages handed over: the only ones the collector
    // may not have answered.
    std::deque<std::string> recent_;
    // A session closed without its answers: recent_ goes again on the
    // next one, which knows nothing of the old one's.
    bool send_again_ = false;

    std::atomic<uint64_t> handed_{0};
    std::atomic<uint64_t> unanswered_{0};
    std::atomic<uint64_t> reconnections_{0};
    std::atomic<uint64_t> sent_again_{0};
};

bool RelpLink::connect() {
    if (client_ == nullptr) {
        if (relpEngineCltConstruct(engine_, &client_) != RELP_RET_OK) {
            client_ = nullptr;
            return false;
        }
        relpCltSetUsrPtr(client_, this);
        relpCltSetTimeout(client_, kAnswerSeconds);
        relpCltSetConnTimeout(client_, kConnectSeconds);
        relpCltSetWindowSize(client_, kWindow);
        session_ = false;
    }
    lost_ = false;
    // A failed first connect leaves the client without a session; a failed
    // reconnect keeps the session and its unanswered messages.
    const relpRetVal status =
        session_ ? relpCltReconnect(client_)
                 : relpCltConnect(client_, family_,
                                  reinterpret_cast<unsigned char *>(target_.port.data()),
                                  reinterpret_cast<unsigned char *>(target_.host.data()));
    if (status != RELP_RET_OK) return false;
    if (session_) reconnections_.fetch_add(1);
    session_ = true;
    connected_ = true;
    return true;
}

bool RelpLink::hand_over(const std::string &message) {
    lost_ = false;
    auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(message.data()));
    const bool taken = relpCltSendSyslog(client_, bytes, message.size()) == RELP_RET_OK;
    if (!taken || lost_) connected_ = false;
    // Not taken: it stays queued and goes on the next session. Taken, it is
    // librelp's to send again.
    if (!taken) return false;
    recent_.push_back(message);
    if (recent_.size() > static_cast<std::size_t>(kWindow)) recent_.pop_front();
    return true;
}

void RelpLink::run(MessageQueue &queue) {
    int retry_ms = kRetryFirstMs;
    for (;;) {
        const MessageQueue::Wait wait = queue.wait_for_message(kIdleMs);
        if (wait == MessageQueue::Wait::stopping) break;
        if (wait == MessageQueue::Wait::idle) {
            if (!recent_.empty()) confirm_recent();
            continue;
        }
        if ((!connected_ && !connect()) || !send_recent_again()) {
            if (!queue.pause(retry_ms)) break;
            retry_ms = std::min(retry_ms * 2, kRetryLastMs);
            continue;
        }
        retry_ms = kRetryFirstMs;
        const std::vector<std::string> next = queue.front(0);
        if (next.empty() || !hand_over(next.front())) continue;
        handed_.fetch_add(1);
        queue.remove(1);
    }
    settle();
}

// Closing the session waits for the answer to the close, which the
// collector gives after those to every message before it.
bool RelpLink::close_answered() {
    lost_ = false;
    relpEngineCltDestruct(engine_, &client_);
    client_ = nullptr;
    session_ = false;
    connected_ = false;
    return !lost_;
}

// On a new session after one closed without its answers: the last window
// goes again, whatever the collector already has of it. False when the
// session was lost meanwhile.
bool RelpLink::send_recent_again() {
    if (!send_again_) return true;
    lost_ = false;
    for (const std::string &message : recent_) {
        auto *bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(message.data()));
        if (relpCltSendSyslog(client_, bytes, message.size()) != RELP_RET_OK || lost_) {
            close_answered();
            return false;
        }
        sent_again_.fetch_add(1);
    }
    send_again_ = false;
    return true;
}

// One try at having every message handed over answered: closing the
// session waits for all the answers. True when they came.
bool RelpLink::confirm_recent() {
    if (!connected_ && !connect()) return false;
    if (!send_recent_again()) {
        send_again_ = true;
        return false;
    }
    if (close_answered()) {
        recent_.clear();
        return true;
    }
    send_again_ = true;
    return false;
}

void RelpLink::settle() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kSettleMs);
    while (!recent_.empty() && Clock::now() < deadline) {
        if (!confirm_recent())
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryFirstMs));
    }
    unanswered_.store(recent_.size());
}

std::string RelpLink::summary(std::string_view url, uint64_t dropped) const {
    const uint64_t unanswered = unanswered_.load();
    std::string out =
        std::to_string(handed_.load() - unanswered) + " messages confirmed by " + std::string(url);
    if (unanswered > 0) out += ", up to " + std::to_string(unanswered) + " not confirmed";
    out += ", " + std::to_string(dropped) + " dropped";
    const uint64_t reconnections = reconnections_.load();
    const uint64_t again = sent_again_.load();
    if (reconnections > 0 || again > 0) {
        out += "; " + std::to_string(reconnections) +
               (reconnections == 1 ? " reconnection" : " reconnections");
        if (again > 0)
            out += " and " + std::to_string(again) + " messages sent again on a new session";
        out += ": what the collector had not confirmed went again, and it may hold some twice";
    }
    return out;
}

}  // namespace

std::unique_ptr<ForwardLink> open_relp_forward(const ForwardTarget &target, std::string &error) {
    Address address;
    if (!resolve(target, SOCK_STREAM, address, error)) return nullptr;
    relpEngine_t *engine = nullptr;
    if (relpEngineConstruct(&engine) != RELP_RET_OK) {
        error = "cannot start the RELP library";
        return nullptr;
    }
    // librelp calls its debug printer unconditionally and has none of its own.
    relpEngineSetDbgprint(engine, &RelpLink::no_debug_output);
    relpEngineSetEnableCmd(engine, reinterpret_cast<unsigned char *>(const_cast<char *>("syslog")),
                           eRelpCmdState_Required);
    relpEngineSetOnErr(engine, &RelpLink::on_error);
    return std::make_unique<RelpLink>(engine, target, address.storage.ss_family);
}

}  // namespace xq_peer
