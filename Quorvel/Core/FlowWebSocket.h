#pragma once

#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "Quorvel/Core/FlowDate.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

namespace Quorvel {

// The record of a connection upgraded to WebSocket (Flow::WebSocket), held by its response.
// Each copy of a flow has its own record; the message objects, which never change, are shared.
class FlowWebSocket : public QObject {
    Q_OBJECT
    Q_PROPERTY(Quorvel::FlowWebSocket::Messages messages READ messages WRITE setMessages NOTIFY messagesChanged)
    Q_PROPERTY(std::shared_ptr<const Quorvel::FlowWebSocket::CloseMessage> closeMessage READ closeMessage WRITE
                   setCloseMessage NOTIFY closeMessageChanged)
    Q_PROPERTY(qint64 messagesNotKept READ messagesNotKept WRITE setMessagesNotKept NOTIFY messagesNotKeptChanged)

    struct Key {};

public:
    using Sender = CoreTolvan::ProxyServerDelegate::WebSocketSender;

    // One message as it passed the proxy.
    struct Message {
        using Content = CoreTolvan::ProxyServerDelegate::WebSocketMessageContent;
        Content content;
        Sender sender = Sender::client;
        FlowDate date;
    };

    // The close of the connection by one side.
    struct CloseMessage {
        using Content = CoreTolvan::ProxyServerDelegate::WebSocketCloseContent;
        FlowDate date;
        Content content;
        Sender sender = Sender::client;
    };

    using Messages = std::vector<std::shared_ptr<const Message>>;

    static std::shared_ptr<FlowWebSocket> make() { return std::make_shared<FlowWebSocket>(Key{}); }
    explicit FlowWebSocket(Key) {}

    const Messages& messages() const { return messages_; }
    void setMessages(Messages messages);
    // One message more at the end; observers of `messages` are told.
    void appendMessage(std::shared_ptr<const Message> message);

    const std::shared_ptr<const CloseMessage>& closeMessage() const { return closeMessage_; }
    void setCloseMessage(std::shared_ptr<const CloseMessage> closeMessage);

    // Messages that passed without being kept, for want of memory.
    std::int64_t messagesNotKept() const { return messagesNotKept_; }
    void setMessagesNotKept(std::int64_t count);

signals:
    void messagesChanged();
    void closeMessageChanged();
    void messagesNotKeptChanged();

private:
    Messages messages_;
    std::shared_ptr<const CloseMessage> closeMessage_;
    std::int64_t messagesNotKept_ = 0;
};

} // namespace Quorvel
