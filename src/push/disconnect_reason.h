// Why a speaker's push connection ended or an attempt at one failed: what the connection's owner
// is told, and what the back-off and the log lines go by.
#pragma once

#include <string_view>

namespace vexo::push {

enum class DisconnectReason {
  kRefused,        // connection refused, or the upgrade answered with a status other than 101
  kTimedOut,       // no connection or handshake in time, or nothing heard for `deadAfter`
  kUnreachable,    // no route, host unreachable, or another failure to connect
  kClosedByPeer,   // the speaker closed or reset the connection
  kProtocolError,  // a broken handshake answer or frame, or the owner's Reconnect
  kClosedLocally,  // SetAddress moved the connection elsewhere
  kMisbehaving,    // the speaker reads nothing (PushOptions::writeStall, maxOutboundBytes) or
                   // floods the connection (maxInboundBytes)
};

// "refused", "timed out", "unreachable", "closed by peer", "protocol error", "closed locally",
// "misbehaving".
std::string_view DisconnectReasonText(DisconnectReason reason);

}  // namespace vexo::push
