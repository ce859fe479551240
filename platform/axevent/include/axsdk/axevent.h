#pragma once

// Development stand-in for the camera's event library: handlers, key-value
// sets, subscriptions and the events delivered to them on the default glib
// main context. On this host the events are input-port changes and PTZ preset
// and move events injected through a datagram socket (see axevent_standin.h and the axevent_send tool).

#include <glib.h>

G_BEGIN_DECLS

typedef struct _AXEventHandler AXEventHandler;
typedef struct _AXEventKeyValueSet AXEventKeyValueSet;
typedef struct _AXEvent AXEvent;

typedef enum {
    AX_VALUE_TYPE_INT,
    AX_VALUE_TYPE_BOOL,
    AX_VALUE_TYPE_DOUBLE,
    AX_VALUE_TYPE_STRING,
} AXEventValueType;

// Called on the default main context. The event belongs to the library and
// is valid until the callback returns.
typedef void (*AXSubscriptionCallback)(guint subscription, AXEvent* event, gpointer user_data);

AXEventHandler* ax_event_handler_new(void);
// Ends every subscription of the handler; no callback runs for it afterwards.
void ax_event_handler_free(AXEventHandler* handler);

// Events whose key-value set holds every key of `key_value_set` with the same
// value (a key added with a NULL value matches any value) are delivered to
// `callback`. The current state of every matching port is delivered once
// right after subscribing, as the camera does for stateful events.
gboolean ax_event_handler_subscribe(AXEventHandler* handler, AXEventKeyValueSet* key_value_set,
                                    guint* subscription, AXSubscriptionCallback callback,
                                    gpointer user_data, GError** error);
gboolean ax_event_handler_unsubscribe(AXEventHandler* handler, guint subscription, GError** error);

AXEventKeyValueSet* ax_event_key_value_set_new(void);
void ax_event_key_value_set_free(AXEventKeyValueSet* key_value_set);

// `value` points to an int, a gboolean, a double or a string (NULL: any value).
gboolean ax_event_key_value_set_add_key_value(AXEventKeyValueSet* key_value_set, const gchar* key,
                                              const gchar* name_space, gconstpointer value,
                                              AXEventValueType value_type, GError** error);
// Groups of (key, name space, value pointer, value type), ended by a NULL key.
gboolean ax_event_key_value_set_add_key_values(AXEventKeyValueSet* key_value_set, GError** error, ...)
    G_GNUC_NULL_TERMINATED;

// A NULL name space matches a key of any name space.
gboolean ax_event_key_value_set_get_integer(const AXEventKeyValueSet* key_value_set, const gchar* key,
                                            const gchar* name_space, gint* value, GError** error);
gboolean ax_event_key_value_set_get_boolean(const AXEventKeyValueSet* key_value_set, const gchar* key,
                                            const gchar* name_space, gboolean* value, GError** error);
// The caller frees *value with g_free.
gboolean ax_event_key_value_set_get_string(const AXEventKeyValueSet* key_value_set, const gchar* key,
                                           const gchar* name_space, gchar** value, GError** error);

const AXEventKeyValueSet* ax_event_get_key_value_set(const AXEvent* event);
// Releases an event handed to a callback; call it once, before returning.
void ax_event_free(AXEvent* event);

#define AX_EVENT_ERROR (ax_event_error_quark())
GQuark ax_event_error_quark(void);

G_END_DECLS
