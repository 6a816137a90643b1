// SPDX-License-Identifier: Apache-2.0
#include "base/wiped.h"

#ifdef _WIN32
#include "platform/windows.h"
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <new>

namespace vtapa {

namespace {

// Zero-filled pages that cost nothing until written; null when they cannot be had. On
// Windows they are also locked into memory where the working set allows it, so a secret
// written to them is not paged out.
std::uint8_t* map_pages(std::size_t size) {
#ifdef _WIN32
    // The last-error value is the library's to set, not the page allocator's.
    const DWORD error = GetLastError();
    void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p != nullptr) VirtualLock(p, size);
    SetLastError(error);
    return static_cast<std::uint8_t*>(p);
#else
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
#endif
}

void unmap_pages(std::uint8_t* pages, std::size_t size) {
#ifdef _WIN32
    const DWORD error = GetLastError();
    VirtualUnlock(pages, size);
    VirtualFree(pages, 0, MEM_RELEASE);
    SetLastError(error);
#else
    ::munmap(pages, size);
#endif
}

}  // namespace

WipedBytes::WipedBytes(std::size_t size) {
    if (size >= kPageAreaMinimum) {
        data_ = map_pages(size);
        if (data_ == nullptr) return;
        pages_ = true;
    } else {
        try {
            heap_.assign(size, 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        data_ = heap_.data();
    }
    size_ = size;
    ok_ = true;
}

// Members initialise in declaration order, heap_ first, so data_ and size_ describe the vector
// already taken over.
WipedBytes::WipedBytes(std::vector<std::uint8_t>&& taken) noexcept
    : heap_(std::move(taken)), data_(heap_.data()), size_(heap_.size()), ok_(true) {}

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
        release();
        take(other);
    }
    return *this;
}

void WipedBytes::take(WipedBytes& other) noexcept {
    // A moved vector keeps its storage, so the heap bytes stay where they were.
    heap_ = std::move(other.heap_);
    data_ = other.data_;
    size_ = other.size_;
    used_ = other.used_;
    pages_ = other.pages_;
    ok_ = other.ok_;
    other.heap_.clear();
    other.data_ = nullptr;
    other.size_ = other.used_ = 0;
    other.pages_ = other.ok_ = false;
}

void WipedBytes::release() noexcept {
    wipe();
    if (pages_) unmap_pages(data_, size_);
    heap_.clear();
    heap_.shrink_to_fit();
    data_ = nullptr;
    size_ = used_ = 0;
    pages_ = ok_ = false;
}

std::span<std::uint8_t> WipedBytes::first(std::size_t n) {
    n = std::min(n, size_);
    used(n);
    return {data_, n};
}

std::span<std::uint8_t> WipedBytes::from(std::size_t offset) {
    offset = std::min(offset, size_);
    return {data_ + offset, size_ - offset};
}

void WipedBytes::used(std::size_t n) {
    // A high-water mark: used(100) followed by used(40) stays at 100, so the earlier bytes are
    // still wiped.
    used_ = std::max(used_, std::min(n, size_));
}

void WipedBytes::wipe() {
    if (pages_) {
        if (used_ != 0) OPENSSL_cleanse(data_, used_);
    } else if (!heap_.empty()) {
        OPENSSL_cleanse(heap_.data(), heap_.size());
    }
}

void WipedView::wipe() noexcept {
    if (text_) {
        wipe_text(*text_);
    } else if (!bytes_.empty()) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
}

WipedText& WipedText::operator=(WipedText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_.swap(other.text_);
        other.wipe();
    }
    return *this;
}

void WipedText::make_room(std::size_t n) {
    wipe();
    if (n > text_.capacity()) {
        std::string larger;
        larger.reserve(n);
        text_.swap(larger);  // the wiped buffer goes with larger
    }
}

void WipedText::assign(std::string_view text) {
    make_room(text.size());
    text_.assign(text);
}

void WipedText::resize(std::size_t n) {
    make_room(n);
    text_.resize(n);
}

void WipedText::wipe() noexcept {
    wipe_text(text_);
}

// Growing to the present capacity does not reallocate, so the old characters are overwritten where
// they stand.
void wipe_text(std::string& text) noexcept {
    // Reach the whole buffer, also the bytes past the current end.
    text.resize(text.capacity());
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace vtapa
