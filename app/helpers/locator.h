#pragma once

#include <QtGlobal>

#include <map>
#include <memory>
#include <typeindex>

// A small typed service locator: one instance per type, found by type.
// Registering runs the instance's onInit() and removing its onClose(), when
// the type has them, so controllers can look each other up without holding
// views.
class Locator {
public:
    template <typename T>
    static T& put(std::unique_ptr<T> instance)
    {
        remove<T>();
        T& registered = *instance;
        entries()[typeid(T)] = std::make_unique<Holder<T>>(std::move(instance));
        if constexpr (requires(T & t) { t.onInit(); })
            registered.onInit();
        return registered;
    }

    template <typename T>
    static T* find()
    {
        const auto it = entries().find(typeid(T));
        return it == entries().end() ? nullptr
                                     : static_cast<Holder<T>*>(it->second.get())->instance.get();
    }

    template <typename T>
    static bool isRegistered()
    {
        return find<T>() != nullptr;
    }

    // Runs onClose() and destroys the instance; nothing when none is registered.
    template <typename T>
    static void remove()
    {
        const auto it = entries().find(typeid(T));
        if (it == entries().end())
            return;
        std::unique_ptr<HolderBase> holder = std::move(it->second);
        entries().erase(it);
        holder->close();
    }

    // Removes every instance as remove() does, at shutdown.
    static void clear()
    {
        while (!entries().empty()) {
            std::unique_ptr<HolderBase> holder = std::move(entries().begin()->second);
            entries().erase(entries().begin());
            holder->close();
        }
    }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual void close() = 0;
    };
    template <typename T>
    struct Holder final : HolderBase {
        explicit Holder(std::unique_ptr<T> i)
            : instance(std::move(i))
        {}
        void close() override
        {
            if constexpr (requires(T & t) { t.onClose(); })
                instance->onClose();
        }
        std::unique_ptr<T> instance;
    };

    static std::map<std::type_index, std::unique_ptr<HolderBase>>& entries()
    {
        static std::map<std::type_index, std::unique_ptr<HolderBase>> all;
        return all;
    }
};
