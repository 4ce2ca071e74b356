// Singly linked lists whose members own their successor through `next`.
#pragma once

#include <memory>

template <class T>
void list_append(std::unique_ptr<T>& head, std::unique_ptr<T> item)
{
    std::unique_ptr<T>* slot = &head;
    while (*slot) slot = &(*slot)->next;
    *slot = std::move(item);
}

template <class T>
void list_push_front(std::unique_ptr<T>& head, std::unique_ptr<T> item)
{
    item->next = std::move(head);
    head = std::move(item);
}

// Takes item out of the list; null when it is not a member.
template <class T>
std::unique_ptr<T> list_unlink(std::unique_ptr<T>& head, T* item)
{
    for (std::unique_ptr<T>* slot = &head; *slot; slot = &(*slot)->next) {
        if (slot->get() != item) continue;
        std::unique_ptr<T> taken = std::move(*slot);
        *slot = std::move(taken->next);
        return taken;
    }
    return nullptr;
}

// Frees the members one by one, so a long list never recurses deeply.
template <class T>
void list_clear(std::unique_ptr<T>& head)
{
    while (head) head = std::move(head->next);
}
