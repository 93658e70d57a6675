#pragma once

#include "core/errors.h"

#include <QObject>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qv {

namespace detail {

template <class Handler, class Args, std::size_t... I>
constexpr bool invocableWithFirst(std::index_sequence<I...> /*unused*/) {
    return std::is_invocable_v<Handler&, std::tuple_element_t<I, Args>...>;
}

// Calls the handler with as many of the signal's leading arguments as it takes, as a direct
// connection of Qt would.
template <std::size_t N, class Handler, class Args>
void callWithFirst(Handler& handler, Args& args) {
    if constexpr (invocableWithFirst<Handler, Args>(std::make_index_sequence<N>{})) {
        [&]<std::size_t... I>(std::index_sequence<I...> /*unused*/) {
            std::invoke(handler, std::get<I>(args)...);
        }
        (std::make_index_sequence<N>{});
    } else if constexpr (N > 0) {
        callWithFirst<N - 1>(handler, args);
    } else {
        static_assert(N > 0, "the handler cannot take the signal's arguments");
    }
}

} // namespace detail

namespace detail {

template <class Receiver, class Handler> auto boundHandler(Receiver* receiver, Handler handler) {
    static_assert(std::is_base_of_v<QObject, Receiver>, "the receiver must be a QObject");
    if constexpr (std::is_member_function_pointer_v<Handler>)
        return std::bind_front(handler, receiver);
    else
        return handler;
}

} // namespace detail

// The one way the station connects a handler of its own: the handler (a callable, or a member
// function of the receiver) runs behind guard(), so an exception ends in the general error
// report, never in the event loop. tools/lint/check_connects.py refuses any other connect in
// src whose handler is not a slot of Qt's own classes.
template <class Sender, class Signal, class Receiver, class Handler>
QMetaObject::Connection connectGuarded(const Sender* sender, Signal signal, Receiver* receiver,
                                       Prompter& prompter, Handler handler,
                                       Qt::ConnectionType type = Qt::AutoConnection) {
    // unguarded: this is the guard; it wraps the handler below
    return QObject::connect(
        sender, signal, receiver,
        [&prompter, callable = detail::boundHandler(receiver, std::move(handler))](
            auto&&... args) mutable -> void {
            guard(prompter, [&] {
                auto packed = std::forward_as_tuple(args...);
                detail::callWithFirst<sizeof...(args)>(callable, packed);
            });
        },
        type);
}

// The same for a thread where no box may open (the network thread): an exception of the handler
// goes to onFault with its readable text, which ends the work in hand; onFault must not throw.
template <class Sender, class Signal, class Receiver, class OnFault, class Handler>
QMetaObject::Connection connectCaught(const Sender* sender, Signal signal, Receiver* receiver,
                                      OnFault onFault, Handler handler,
                                      Qt::ConnectionType type = Qt::AutoConnection) {
    // unguarded: this is the guard; it wraps the handler below
    return QObject::connect(
        sender, signal, receiver,
        [onFault = std::move(onFault),
         callable =
             detail::boundHandler(receiver, std::move(handler))](auto&&... args) mutable -> void {
            try {
                auto packed = std::forward_as_tuple(args...);
                detail::callWithFirst<sizeof...(args)>(callable, packed);
            } catch (...) {
                onFault(currentExceptionText());
            }
        },
        type);
}

} // namespace qv
