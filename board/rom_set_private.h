#pragma once
// Zip access and the ROM table behind load_roms.

#include "board/zarn_unit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace board_detail {

inline constexpr int kPublishedRomRows = 144;
extern const RomRow kPublishedRomTable[kPublishedRomRows];

/// The largest ROM of any set: an entry that declares more is refused before extraction.
inline constexpr std::uint64_t kLargestRom = 0x100000;

/// An open zip archive with its directory read once. Closes on destruction, only when open.
class ZipArchive final {
public:
    struct Entry {
        std::string name;
        std::uint64_t size = 0;  ///< uncompressed size as the directory declares it
        std::uint32_t crc = 0;   ///< CRC-32 as the directory declares it
        std::uint64_t pos_in_directory = 0;
        std::uint64_t file_number = 0;
    };

    ZipArchive() = default;
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool open(const std::string& path);
    bool is_open() const { return handle_ != nullptr; }
    const std::vector<Entry>& entries() const { return entries_; }

    /// Index of the first entry whose folder (name up to its last '/') equals `folder` exactly
    /// and whose name ends with `suffix`; -1 when none.
    std::int32_t zip_find_suffix(const std::string& folder, const std::string& suffix) const;
    /// Fills `bytes` with the entry; false when it cannot be read whole, or its data does not
    /// match the declared size or CRC.
    bool zip_extract(std::int32_t index, std::vector<std::uint8_t>* bytes);

private:
    void* handle_ = nullptr;
    std::vector<Entry> entries_;
};

/// check_rom on known values (CRC and size), for entries refused before extraction.
bool check_rom_values(const std::string& key, std::int32_t rom, std::uint32_t crc,
                      std::uint64_t size, std::string* error);
/// The message of a refused ROM: which ROM set it belongs to when `other_key` names one.
std::string refused_rom_text(const std::string& key, std::int32_t rom, std::uint32_t crc,
                             const std::string& other_key);

}  // namespace board_detail
