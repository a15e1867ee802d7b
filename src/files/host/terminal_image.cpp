/*
 * Judges a pasted image in two stages and finds the folder such images belong in. A walk over the
 * chunk framing comes first and costs no decoding; only data that passes it reaches libpng, which
 * reads the same bytes through Reader. Any libpng error jumps back into decodes, which then
 * reports false, so bad image data gives a plain refusal. The folder lookup is separate and
 * reports its failures by throwing.
 */
#include "files/host/terminal_image.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/app_identity.h"
#include "base/private_folder.h"
#include "files/protocol/file_names.h"

namespace vexa::files {

// Checks framing only; checksums and pixel data are left to the decode. Each chunk is a 4-byte
// length, a 4-byte type, the data and a 4-byte checksum, hence the 12. A 13-byte chunk right after
// the signature moves offset from 8 to 33.
bool isCompletePNG(const Bytes& data) {
    if (data.size() < pngSignature.size() || !std::equal(pngSignature.begin(), pngSignature.end(), data.begin()))
        return false;
    std::size_t offset = pngSignature.size();
    for (;;) {
        const std::size_t left = data.size() - offset;
        // Keeps the eight header bytes read below inside the data and stops left - 12 from
        // wrapping.
        if (left < 12) return false;
        const std::uint32_t length = (std::uint32_t(data[offset]) << 24) | (std::uint32_t(data[offset + 1]) << 16) |
                                     (std::uint32_t(data[offset + 2]) << 8) | std::uint32_t(data[offset + 3]);
        // Comparing with what is left, before adding, keeps offset at or below data.size()
        // whatever length claims.
        if (length > left - 12) return false;
        const std::size_t next = offset + length + 12;
        if (std::memcmp(data.data() + offset + 4, "IEND", 4) == 0) return next == data.size() && length == 0;
        offset = next;
    }
}

namespace {
struct Reader {
    const Bytes* data;
    std::size_t offset = 0;
};
void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // offset never passes the data size, so the subtraction cannot wrap. png_error does not
    // return, so the copy runs only when all the bytes are there.
    if (count > r->data->size() - r->offset) png_error(png, "short");
    std::memcpy(out, r->data->data() + r->offset, count);
    r->offset += count;
}
void quietWarning(png_structp, png_const_charp) {}
// Lands at the setjmp in decodes with the value 1, which skips the decoding block.
void failDecode(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Decodes every row (all passes) and samples a thumbnail of at most 32 pixels a side.
bool decodes(const Bytes& data) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failDecode, quietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    Reader reader{&data, 0};
    std::vector<png_byte> row;
    std::vector<png_byte> thumbnail;
    bool good = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, readFromMemory);
        // Lifts libpng's own limits on each side, so the pixel count below decides.
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        // A compressed chunk inflates up to this; a larger one (a colour profile) is dropped, the image kept.
        png_set_chunk_malloc_max(png, maximumTerminalImageChunkBytes);
        // Text is never shown: skipped unread, so a compressed comment costs nothing.
        static const png_byte textChunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0};
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, textChunks, 3);
        png_read_info(png, info);
        const png_uint_32 width = png_get_image_width(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        // Dividing avoids an overflowing product, and height >= 1 is tested before it divides. At
        // height 5000 the widest image allowed is 8000.
        if (width >= 1 && height >= 1 && height <= maximumTerminalImagePixels &&
            width <= maximumTerminalImagePixels / height) {
            // Together these turn every colour type into four 8-bit channels, which the x * 4
            // indexing relies on. They must precede png_read_update_info, so that the row size
            // reflects them.
            png_set_expand(png);
            png_set_strip_16(png);
            png_set_gray_to_rgb(png);
            png_set_filler(png, 0xff, PNG_FILLER_AFTER);
            // Seven for an interlaced image, otherwise one; each pass must go through all the
            // rows.
            const int passes = png_set_interlace_handling(png);
            png_read_update_info(png, info);
            row.resize(png_get_rowbytes(png, info));
            const png_uint_32 side = 32;
            const png_uint_32 tw = std::min(width, side), th = std::min(height, side);
            thumbnail.resize(std::size_t(tw) * th * 4);
            for (int pass = 0; pass < passes; ++pass)
                for (png_uint_32 y = 0; y < height; ++y) {
                    png_read_row(png, row.data(), nullptr);
                    if (pass != passes - 1) continue;
                    const png_uint_32 ty = std::uint64_t(y) * th / height;
                    if (std::uint64_t(ty) * height / th != y) continue;
                    for (png_uint_32 tx = 0; tx < tw; ++tx) {
                        // Scales down to a column inside the row: at width 100, tx 31 reads column
                        // 96.
                        const std::size_t x = std::uint64_t(tx) * width / tw;
                        std::memcpy(&thumbnail[(std::size_t(ty) * tw + tx) * 4], &row[x * 4], 4);
                    }
                }
            png_read_end(png, nullptr);
            // Set after the last libpng read, so an error jump leaves it false. It also requires
            // that libpng consumed every byte.
            good = reader.offset == data.size();
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return good;
}
}  // namespace

bool isAcceptableTerminalImage(const Bytes& data) { return isCompletePNG(data) && decodes(data); }

std::filesystem::path terminalImagesDirectory() {
    std::filesystem::path base;
    // A relative or empty value is ignored and the next choice tried. With only HOME=/home/u and
    // no bundle identifier, the folder is /home/u/.cache/VEXA/TerminalImages.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') base = cache;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        base = std::filesystem::path(home) / ".cache";
    else
        throw std::filesystem::filesystem_error("no cache folder",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    const auto folder =
        base / (bundleIdentifier().empty() ? std::string("VEXA") : bundleIdentifier()) / "TerminalImages";
    std::error_code error;
    if (!createPrivateFolders(folder, error)) throw std::filesystem::filesystem_error("terminal images", folder, error);
    return folder;
}

}  // namespace vexa::files
