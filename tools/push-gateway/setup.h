#pragma once
// `vexa-push-gateway setup`: the authority, certificates, broker accounts, configuration and service
// units of a gateway and of a STUN server beside it, made once in a state folder and kept on every later run.
#include <optional>
#include <string>
#include <vector>

namespace vexa::pushgateway {

// How `host` goes in a certificate's subjectAltName: "DNS" or "IP"; none when it cannot.
std::optional<std::string> subjectAltNameKind(const std::string& host);

// The arguments after "setup"; returns the exit status.
int runSetup(const std::vector<std::string>& arguments);

}  // namespace vexa::pushgateway
