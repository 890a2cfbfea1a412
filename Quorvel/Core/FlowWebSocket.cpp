/*
 * Each setter stores its value before it emits, so a directly connected slot reads the new state;
 * nothing is compared, so setting an equal value emits too.
 */
#include "Quorvel/Core/FlowWebSocket.h"

namespace Quorvel {

void FlowWebSocket::setMessages(Messages messages) {
    messages_ = std::move(messages);
    emit messagesChanged();
}

void FlowWebSocket::appendMessage(std::shared_ptr<const Message> message) {
    messages_.push_back(std::move(message));
    emit messagesChanged();
}

void FlowWebSocket::setMessagesNotKept(std::int64_t count) {
    messagesNotKept_ = count;
    emit messagesNotKeptChanged();
}

void FlowWebSocket::setCloseMessage(std::shared_ptr<const CloseMessage> closeMessage) {
    closeMessage_ = std::move(closeMessage);
    emit closeMessageChanged();
}

} // namespace Quorvel
