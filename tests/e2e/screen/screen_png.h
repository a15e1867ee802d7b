#pragma once
// The viewer's pictures as PNG files, written by the viewer process and read back by the test.
#include <filesystem>
#include <optional>

#include "platform/video/video_image.h"

namespace vexa::e2e {

bool writePNG(const std::filesystem::path& path, const platform::video::VideoImage& image);
std::optional<platform::video::VideoImage> readPNG(const std::filesystem::path& path);

}  // namespace vexa::e2e
