#pragma once
// The personal device directory in the private cloud database, as the session model holds it: an empty
// directory without a roster or pairing inbox.
namespace vexa::directory {

class CloudPersonalDeviceDirectory {
public:
    CloudPersonalDeviceDirectory() = default;
};

}  // namespace vexa::directory
