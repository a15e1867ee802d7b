#pragma once
// The personal device directory in the private cloud database. The roster, the pairing inbox and their
// polling come with the directory work; the session model already takes one from a factory.
namespace vexa::directory {

class CloudPersonalDeviceDirectory {
public:
    CloudPersonalDeviceDirectory() = default;
};

}  // namespace vexa::directory
