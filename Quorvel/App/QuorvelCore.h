#pragma once

#include "Quorvel/App/QuorvelCoreObserver.h"
#include "Quorvel/App/RootCertificateAuthority.h"
#include "Quorvel/Session/TolvanSession.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CoreTolvan {
class ProxyServer;
class SerialQueue;
} // namespace CoreTolvan

namespace Quorvel {

class Flow;
class UserDefaultsProxyCallbacks;
class FlowHttpRequest;
class FlowStore;
class PredicateFilterContainer;
class Settings;
class UserRuleContainer;

// Ties the window side to the proxy: owns the flow store, the proxy queue on which the whole
// proxy side runs, the proxy server (made on first use with the root authority and the
// settings) and its status, and the session state that is not flows. One per main window.
class QuorvelCore : public QObject {
    Q_OBJECT
    Q_PROPERTY(Quorvel::QuorvelCore::ProxyStatus proxyStatus READ proxyStatus WRITE setProxyStatus NOTIFY proxyStatusChanged)
    Q_PROPERTY(std::vector<std::shared_ptr<Quorvel::Flow>> selectedFlows READ selectedFlows WRITE setSelectedFlows
                   NOTIFY selectedFlowsChanged)

public:
    // What the proxy listener is doing. Each change is a new value assigned through setProxyStatus.
    struct ProxyStatus {
        struct Listening {
            std::uint16_t port = 0;
            bool operator==(const Listening&) const = default;
        };
        struct Error {
            std::string message; // the failure's description
            bool duringStart = true;
            bool operator==(const Error&) const = default;
        };
        struct Stopped {
            bool operator==(const Stopped&) const = default;
        };
        using Value = std::variant<Listening, Error, Stopped>;

        explicit ProxyStatus(Value value) : value(std::move(value)) {}
        // Stopped; for the meta-type system, which needs a default value.
        ProxyStatus() : value(Stopped{}) {}
        Value value;
        bool operator==(const ProxyStatus&) const = default;
    };

    // Made on the main thread, with an empty store and the proxy stopped. `settings` is where the
    // proxy's settings are read (the user's settings file in the application).
    explicit QuorvelCore(std::shared_ptr<Settings> settings, QObject* parent = nullptr);
    // Stops the proxy and lets the server go before the queue it runs on.
    ~QuorvelCore() override;

    // Observers add themselves; a destroyed observer leaves by itself.
    QuorvelCoreObserver::Table& observers() { return *observers_; }
    // Asks every observer to write its state into flowlessSession, in the order they joined.
    void notifyObserversSessionNeedUpdate();

    // The proxy server, made on first use: the root authority is loaded, or created and written
    // when it cannot be. Throws when neither works (the root file's error); the next use tries again.
    CoreTolvan::ProxyServer& proxyServer();
    // Feeds the request to the proxy as if a client had sent it, as HTTP/1.1, through a new pseudo
    // connection; the store records the flow it makes. Call on the thread that owns the request
    // (the main thread for window-side flows): the request is copied there, and only the copy
    // goes to the proxy queue, in the order of the calls. Makes the server when there is none yet.
    // Answers why the request cannot be sent (its body was not kept, it cannot be written or read
    // as HTTP/1.1, or there is no server), or nothing when it went.
    std::optional<std::string> sendRequestThroughProxy(const FlowHttpRequest& request);
    // Starts the server on the proxy queue and waits; the status becomes listening on the port
    // the server took, or the error. Main thread.
    void startProxy();
    // The three steps of every stop: the server stops (waiting for the proxy queue), the status
    // becomes stopped, and the store cancels unfinished flows. Main thread. A script running there
    // is ended at once; should the proxy queue still not come back within `stopWait` (a script in
    // one long step of the engine), the stop goes on without it, the server stopping once the
    // queue is free, and `proxyQueueHeld` says so.
    void stopProxy();
    static constexpr std::chrono::milliseconds stopWait{5000};
    // Whether a stop went on without the proxy queue; whatever waits for that queue (the core's
    // destruction) would wait as long. Main thread.
    bool proxyQueueHeld() const { return proxyQueueHeld_; }

    // The root authority file (see RootCertificateAuthority); no core is needed.
    static std::optional<RootCertificateAuthority::Loaded> loadRootCA();
    static CoreTolvan::KeyCertPair createRootCA();

    // A new root authority, the pair with its date, or the failure's text.
    using RootCAResult = std::variant<RootCertificateAuthority::Loaded, std::string>;
    // Makes and writes a new root authority off the main thread (making a key takes a good part of
    // a second), hands it to the proxy (useRootCA), then calls `completion` on the main thread. On
    // failure the file and the proxy's root stay as they were. Nothing is called once the core is gone.
    void makeRootCA(std::function<void(RootCAResult)> completion);
    // The proxy presents leaves of this root from now on: on the proxy queue the callbacks take the
    // pair and the server a new certificate pool, dropping the host certificates of the former
    // root. Connections already open finish with theirs. Without a server yet nothing is needed:
    // it reads the file when it is made.
    void useRootCA(CoreTolvan::KeyCertPair pair);

    const ProxyStatus& proxyStatus() const { return proxyStatus_; }
    void setProxyStatus(ProxyStatus status);

    const std::vector<std::shared_ptr<Flow>>& selectedFlows() const { return selectedFlows_; }
    void setSelectedFlows(std::vector<std::shared_ptr<Flow>> flows);

    TolvanSession& flowlessSession() { return flowlessSession_; }
    // The saved filters, made on first use (they join the observers then) and kept. Main thread.
    PredicateFilterContainer& predicateFilterContainer();
    // The user's rules, made on first use (they join the store's and the core's observers then)
    // and kept for the core's life. Main thread.
    UserRuleContainer& userRuleContainer();
    FlowStore& store() { return *store_; }
    const std::shared_ptr<FlowStore>& sharedStore() const { return store_; }
    CoreTolvan::SerialQueue& proxyDelegateQueue() { return *proxyDelegateQueue_; }
    const std::shared_ptr<Settings>& settings() const { return settings_; }

signals:
    void proxyStatusChanged();
    void selectedFlowsChanged();

private:
    std::shared_ptr<QuorvelCoreObserver::Table> observers_;
    TolvanSession flowlessSession_;
    ProxyStatus proxyStatus_{ProxyStatus::Stopped{}};
    const std::shared_ptr<Settings> settings_;
    // Declared before the store and the server, which run on it: it goes last.
    std::shared_ptr<CoreTolvan::SerialQueue> proxyDelegateQueue_;
    std::shared_ptr<FlowStore> store_;
    // Made on first use, on the main thread.
    std::mutex proxyServerMutex_;
    std::shared_ptr<CoreTolvan::ProxyServer> proxyServer_;
    std::shared_ptr<UserDefaultsProxyCallbacks> callbacks_; // the server's; guarded by proxyServerMutex_
    std::vector<std::shared_ptr<Flow>> selectedFlows_;
    bool proxyQueueHeld_ = false;
    // Where new root authorities are made; made on first use. Its destructor waits for one in
    // progress, whose result is then dropped.
    std::unique_ptr<CoreTolvan::SerialQueue> rootAuthorityQueue_;
    // Last, so they go first: they observe the store and this core.
    std::unique_ptr<PredicateFilterContainer> predicateFilterContainer_;
    std::unique_ptr<UserRuleContainer> userRuleContainer_;
};

} // namespace Quorvel
