#pragma once

#include "CoreTolvan/Proxy/ProxyServerCallbacks.h"

#include <memory>

namespace Quorvel {

class Settings;

// The proxy's settings, read from the user's settings at the moment the engine asks; only the
// root authority is fixed when the object is made.
class UserDefaultsProxyCallbacks final : public CoreTolvan::ProxyServerCallbacks {
public:
    UserDefaultsProxyCallbacks(CoreTolvan::KeyCertPair caPair, std::shared_ptr<const Settings> settings);

    // With "proxyStreamVideoAudio" on, a first Content-Type that begins with "video/" or "audio/"
    // streams at once; otherwise a first Content-Length above the "proxyStreamMB" threshold does,
    // and failing that, more buffered bytes than the threshold.
    bool shouldStreamBody(const CoreTolvan::HTTPResponseHead& head,
                          std::span<const std::uint8_t> bufferedBody) const override;
    std::uint16_t listenPort() const override;
    std::optional<UpstreamProxy> upstreamProxy() const override;
    CoreTolvan::KeyCertPair caPair() const override { return caPair_; }
    // The host and port are not looked at: tunnels are opened unless "proxyIgnoreTunneling" is on.
    bool shouldInterceptTunnel(const std::string& host, std::uint16_t port) const override;
    bool verifyUpstreamTLS() const override;
    bool allowRemoteClients() const override;
    // The larger of the engine's own bound and the stream threshold.
    std::size_t maxInflatedRequestBodyBytes() const override;

private:
    const CoreTolvan::KeyCertPair caPair_;
    const std::shared_ptr<const Settings> settings_;
};

} // namespace Quorvel
