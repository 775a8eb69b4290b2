// Private folders below the system's temporary folder: only this user can
// enter them (mkdtemp makes them 0700), so what is put there (a downloaded
// torrent file with a passkey, plugin code about to be loaded) cannot be
// read or swapped by other users of the machine.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrel {

// Makes "<prefix>XXXXXX" below the temporary folder. Throws
// std::filesystem::filesystem_error when it cannot.
std::filesystem::path make_private_temp_folder(std::string_view prefix);

// Such a folder, removed with everything in it when the object goes.
class PrivateTempFolder {
public:
    explicit PrivateTempFolder(std::string_view prefix) : path_(make_private_temp_folder(prefix)) {}
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ostrel
