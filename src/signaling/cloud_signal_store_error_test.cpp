#include "signaling/cloud_signal_store_error.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using Case = CloudSignalStoreError::Case;

// The test catalogue (testdata/strings/en.json) has texts for some keys and none for "cloud.exchange.error".
TEST(CloudSignalStoreErrorTest, DescriptionsComeFromTheCatalogue) {
    EXPECT_EQ(CloudSignalStoreError::network(15).errorDescription(), "The cloud database cannot be reached right now.");
    EXPECT_EQ(CloudSignalStoreError::network(15).errorDescription(),
              CloudSignalStoreError::network(60).errorDescription());
    EXPECT_EQ(CloudSignalStoreError(Case::expired).errorDescription(), "This connection request has expired.");
    // Without a text the key shows, except for a service error, which shows the platform's message.
    EXPECT_EQ(CloudSignalStoreError(Case::replaced).errorDescription(), "cloud.connection.ended");
    EXPECT_EQ(CloudSignalStoreError::service("The server answered 500").errorDescription(), "The server answered 500");
    EXPECT_EQ(CloudSignalStoreError(Case::accountChanged).key(), "cloud.account.changed");
    EXPECT_EQ(CloudSignalStoreError::busy(30).retryAfter(), 30.0);
    EXPECT_EQ(CloudSignalStoreError(Case::storage).retryAfter(), std::nullopt);
}

// Caught as any keyed failure the error shows its own text; when to retry stays out of it.
TEST(CloudSignalStoreErrorTest, CaughtAsAKeyedFailureItShowsItsOwnText) {
    const std::vector<std::pair<CloudSignalStoreError, std::string>> cases = {
        {CloudSignalStoreError::network(15), "The cloud database cannot be reached right now."},
        {CloudSignalStoreError::service("The server answered 500"), "The server answered 500"},
    };
    for (const auto& [error, text] : cases) {
        try {
            throw error;
        } catch (const KeyedError& e) {
            EXPECT_EQ(e.localizedDescription(), text);
        }
    }
    EXPECT_EQ(CloudSignalStoreError::busy(2.5).what(), std::string("cloud.busy (retry after 2.5 s)"));
    EXPECT_EQ(CloudSignalStoreError::busy(2.5).message(), "");
    EXPECT_EQ(CloudSignalStoreError::service("down").message(), "down");
}

}  // namespace
}  // namespace vexa
