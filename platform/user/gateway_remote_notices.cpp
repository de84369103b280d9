// The gateway's client side of device-change and power notices: a thread per
// subscription asks the host for the next notice and runs the callback.
#include "gateway_remote.h"

namespace platform::gateway::remote {

std::unique_ptr<NoticeCollector> NoticeCollector::Start(RemoteLink& link, uint8_t source, const GUID& classGuid,
                                                        std::function<void(const Notice&)> callback)
{
    wire::Writer body;
    body.U8(source);
    body.Guid(classGuid);
    std::vector<uint8_t> reply;
    if (!NT_SUCCESS(link.Call(wire::Op::NoticeSubscribe, body.Data(), &reply))) {
        return nullptr;
    }
    wire::Reader answer(reply);
    const uint64_t id = answer.U64();
    if (!answer.Complete()) {
        return nullptr;
    }
    std::unique_ptr<NoticeCollector> collector(new NoticeCollector);
    collector->m_state = std::shared_ptr<State>(new State{link, id});
    collector->m_thread = std::thread([state = collector->m_state, callback = std::move(callback)] {
        RemoteScope scope(&state->link);  // what the callback calls goes to the same host
        wire::Writer next;
        next.U64(state->id);
        std::vector<uint8_t> notice;
        while (!state->stop.load()) {
            const NTSTATUS status = state->link.Call(wire::Op::NoticeNext, next.Data(), &notice);
            if (status == STATUS_TIMEOUT) {
                continue;
            }
            if (status != STATUS_SUCCESS) {
                return;  // ended, or the host has gone
            }
            wire::Reader in(notice);
            Notice delivered;
            delivered.kind = in.U8();
            delivered.classGuid = in.Guid();
            delivered.symbolicLink = in.String16();
            if (in.Complete() && delivered.kind <= wire::kNoticeResume && !state->stop.load()) {
                callback(delivered);
            }
        }
    });
    return collector;
}

NoticeCollector::~NoticeCollector()
{
    m_state->stop = true;
    wire::Writer body;
    body.U64(m_state->id);
    std::vector<uint8_t> reply;
    m_state->link.Call(wire::Op::NoticeCancel, body.Data(), &reply);
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();  // ended from its own callback: it returns to find itself stopped
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace platform::gateway::remote
