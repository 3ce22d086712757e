#pragma once
// A usage reference to a San, let go when it goes. While a provider's call
// into a San runs outside the provider lock, the reference keeps a list pass
// from deleting that San (a pass deletes only Sans that nothing uses).
#include <utility>

#include <model/san.h>

class SanReference {
public:
    SanReference() = default;
    // Takes a reference of its own to `san` (none for nullptr).
    explicit SanReference(San* san) : m_san(san) {
        if (m_san) m_san->AddRef();
    }
    SanReference(const SanReference&) = delete;
    SanReference& operator=(const SanReference&) = delete;
    SanReference(SanReference&& other) noexcept : m_san(std::exchange(other.m_san, nullptr)) {}
    SanReference& operator=(SanReference&& other) noexcept {
        if (this != &other) {
            reset();
            m_san = std::exchange(other.m_san, nullptr);
        }
        return *this;
    }
    ~SanReference() { reset(); }

    void reset() {
        if (m_san) std::exchange(m_san, nullptr)->Release();
    }
    San* get() const { return m_san; }
    San* operator->() const { return m_san; }
    explicit operator bool() const { return m_san != nullptr; }

private:
    San* m_san = nullptr;
};
