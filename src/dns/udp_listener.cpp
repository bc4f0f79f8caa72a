// Serving one received datagram, whichever receiver read it: the answer written at once lands
// in the datagram's slot; one that comes later (a relay) is sent on its own.
#include "dns/udp_listener.h"

#include "core/log.h"
#include "dns/intake.h"
#include "dns/reply.h"

namespace sv {
namespace {

// The answer to a UDP client that comes after the handler returned: sent when the relay lets go.
class UdpLaterChannel final : public ResponseChannel {
public:
    UdpLaterChannel(std::shared_ptr<UdpReceiver> receiver, const net::ip::udp::endpoint& to)
        : receiver_(std::move(receiver)), to_(to) {}
    ~UdpLaterChannel() override {
        if (written_) receiver_->sendLater(to_, out_);
    }
    ClientAddress remote() const override { return clientAddress(to_.data()); }
    ClientProtocol protocol() const override { return ClientProtocol::Udp; }
    void writeMsg(dns::Bytes message) override {
        if (written_) return;
        out_.assign(reinterpret_cast<const char*>(message.data()), message.size());
        written_ = true;
    }
    std::shared_ptr<ResponseChannel> keep() override { return nullptr; }  // already kept

private:
    std::shared_ptr<UdpReceiver> receiver_;
    net::ip::udp::endpoint to_;
    std::string out_;
    bool written_ = false;
};

// The channel of a query answered at once: the answer lands in the slot.
class SlotChannel final : public ResponseChannel {
public:
    SlotChannel(UdpReceiver& receiver, const net::ip::udp::endpoint& from, std::string& out, bool& answered)
        : receiver_(receiver), from_(from), out_(out), answered_(answered) {}
    ClientAddress remote() const override { return clientAddress(from_.data()); }
    ClientProtocol protocol() const override { return ClientProtocol::Udp; }
    void writeMsg(dns::Bytes message) override {
        if (answered_) return;
        out_.assign(reinterpret_cast<const char*>(message.data()), message.size());
        answered_ = true;
    }
    std::shared_ptr<ResponseChannel> keep() override {
        return std::make_shared<UdpLaterChannel>(receiver_.shared_from_this(), from_);
    }

private:
    UdpReceiver& receiver_;
    const net::ip::udp::endpoint& from_;
    std::string& out_;
    bool& answered_;
};

}  // namespace

void UdpReceiver::serveSlot(Slot& slot, size_t length, bool truncated) {
    slot.answered = false;
    SlotChannel channel(*this, slot.from, slot.out, slot.answered);
    try {
        if (truncated) {
            // Longer than a plain DNS datagram: it cannot be read whole, so it cannot be decoded.
            uint8_t reply[dns::kHeaderSize];
            channel.writeMsg(dns::Bytes(reply, dns::writeFormErr(dns::Bytes(slot.in, length), reply)));
            return;
        }
        dns::serveMessage(*shared_.handler, channel, dns::Bytes(slot.in, length));
    } catch (const std::exception& e) {
        logUnexpected(e.what());
    } catch (...) {
        logUnexpected("unknown failure while serving a UDP query");
    }
}

}  // namespace sv
