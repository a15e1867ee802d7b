/*
 * Maps a URLErrorCode to a name and to a number through two separate switches; URLError::what()
 * returns the first and URLError::number() the second. Neither function keeps state, and the names
 * are string literals, so the pointer from what() outlives the exception. Both switches list every
 * enumerator and have no default label, so a new enumerator needs an entry in each.
 */
#include "protocol/url_error.h"

namespace vexa::protocol {

const char* caseName(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::badURL:
            return "badURL";
        case URLErrorCode::unsupportedURL:
            return "unsupportedURL";
        case URLErrorCode::cannotConnectToHost:
            return "cannotConnectToHost";
        case URLErrorCode::networkConnectionLost:
            return "networkConnectionLost";
        case URLErrorCode::userAuthenticationRequired:
            return "userAuthenticationRequired";
        case URLErrorCode::dataLengthExceedsMaximum:
            return "dataLengthExceedsMaximum";
        case URLErrorCode::cannotWriteToFile:
            return "cannotWriteToFile";
        case URLErrorCode::cannotDecodeContentData:
            return "cannotDecodeContentData";
        case URLErrorCode::cannotCreateFile:
            return "cannotCreateFile";
        case URLErrorCode::badServerResponse:
            return "badServerResponse";
        case URLErrorCode::secureConnectionFailed:
            return "secureConnectionFailed";
        case URLErrorCode::timedOut:
            return "timedOut";
        case URLErrorCode::notConnectedToInternet:
            return "notConnectedToInternet";
        case URLErrorCode::userCancelledAuthentication:
            return "userCancelledAuthentication";
    }
    // Reached when code holds a value outside the enumerators, for example one cast from an
    // integer, so the result is never null.
    return "unknown";
}

// The numbers don't follow the enumerators' order, so they can't be computed from the position:
// timedOut stands twelfth and gives -1001. errorText prints the value after "url:", which makes it
// part of the log format.
int codeNumber(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::badURL:
            return -1000;
        case URLErrorCode::unsupportedURL:
            return -1002;
        case URLErrorCode::cannotConnectToHost:
            return -1004;
        case URLErrorCode::networkConnectionLost:
            return -1005;
        case URLErrorCode::userAuthenticationRequired:
            return -1013;
        case URLErrorCode::dataLengthExceedsMaximum:
            return -1103;
        case URLErrorCode::cannotWriteToFile:
            return -3003;
        case URLErrorCode::cannotDecodeContentData:
            return -1016;
        case URLErrorCode::cannotCreateFile:
            return -3000;
        case URLErrorCode::badServerResponse:
            return -1011;
        case URLErrorCode::secureConnectionFailed:
            return -1200;
        case URLErrorCode::timedOut:
            return -1001;
        case URLErrorCode::notConnectedToInternet:
            return -1009;
        case URLErrorCode::userCancelledAuthentication:
            return -1012;
    }
    // No enumerator maps to -1, so an unlisted value can still be told apart.
    return -1;
}

}  // namespace vexa::protocol
