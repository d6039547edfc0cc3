#pragma once
// A claim on a file name in a folder, so that programs sharing the folder (two
// `kadro record` at once, or two recording files in one process) never remove or reuse
// a file another one is still writing. The claim is an advisory lock on a marker of the
// same name in the folder's hidden ".claims" subfolder; the kernel drops it when its
// holder exits, however it exits, so a killed program leaves no claim behind. The
// marker exists before the claimed file does and goes after it, so a file whose
// marker is not locked by anyone is nobody's.

#include <filesystem>
#include <optional>
#include <string>

namespace kadro {

class NameClaim {
  public:
    // Claims `name` in `folder`; absent when someone else holds it or the marker cannot
    // be made.
    static std::optional<NameClaim> tryClaim(const std::filesystem::path& folder,
                                             const std::string& name);
    // Removes folder/name unless someone holds a claim on it; false when it is held (the
    // file stays). A file that is already gone counts as removed.
    static bool removeUnlessClaimed(const std::filesystem::path& folder, const std::string& name);

    NameClaim(NameClaim&& other) noexcept;
    NameClaim& operator=(NameClaim&& other) noexcept;
    NameClaim(const NameClaim&) = delete;
    NameClaim& operator=(const NameClaim&) = delete;
    // Releases the claim; the claimed file stays.
    ~NameClaim();

    const std::string& name() const { return name_; }

  private:
    NameClaim(int fd, std::filesystem::path marker, std::string name);
    void release();

    int fd_ = -1;
    std::filesystem::path marker_;
    std::string name_;
};

}  // namespace kadro
