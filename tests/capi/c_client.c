/* A C99 program of the C interface, for the tests: it sends the events of
 * cases.h as its arguments ask and prints the results on standard output.
 *
 *   c_client post N      posts case N twice from one event: "R1 R2"
 *   c_client dispatch N  submits case N to a dispatcher, flushes, shuts down:
 *                        "SUBMIT FLUSHED DELIVERED STATS_BYTES"
 *   c_client version     "VERSION NAME" (NAME: the lookup of "a") */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velmora_c.h>

#include "cases.h"

/* The event of case n, or null (with a message) on failure. */
static velmora_event* event_of(size_t n) {
    const struct capi_case* c = &capi_cases[n];
    velmora_event* ev = velmora_event_new();
    size_t i;
    if (ev == NULL) return NULL;
    for (i = 0; i < c->count; ++i) {
        const struct capi_field* f = &c->fields[i];
        int rc;
        if (f->repeat == 1 && strlen(f->name) == f->name_len && strlen(f->value) == f->value_len) {
            /* Plain strings take the NUL-terminated call. */
            rc = velmora_event_set(ev, f->name, f->value);
        } else {
            size_t len = f->value_len * f->repeat, k;
            char* value = malloc(len ? len : 1);
            if (value == NULL) break;
            for (k = 0; k < f->repeat; ++k) memcpy(value + k * f->value_len, f->value, f->value_len);
            rc = velmora_event_set_n(ev, f->name, f->name_len, value, len);
            free(value);
        }
        if (rc != VELMORA_OK) break;
    }
    if (i != c->count) {
        fprintf(stderr, "c_client: could not build case %lu\n", (unsigned long)n);
        velmora_event_free(ev);
        return NULL;
    }
    return ev;
}

static int post(size_t n) {
    const struct capi_case* c = &capi_cases[n];
    velmora_event* ev = event_of(n);
    int32_t first, second;
    if (ev == NULL) return 1;
    /* The event is not consumed: a second post sends it again. */
    first = velmora_post_event(ev, c->forward_ip, c->tp);
    second = velmora_post_event(ev, c->forward_ip, c->tp);
    velmora_event_free(ev);
    printf("%ld %ld\n", (long)first, (long)second);
    return 0;
}

static int dispatch(size_t n) {
    const struct capi_case* c = &capi_cases[n];
    velmora_dispatcher_options* opts = velmora_dispatcher_options_new();
    velmora_dispatcher* d;
    velmora_dispatcher_counters counters;
    velmora_event* ev;
    int submitted, flushed;
    size_t filled;
    if (opts == NULL || velmora_dispatcher_options_set_workers(opts, 1) != VELMORA_OK ||
        velmora_dispatcher_options_set_retry_first(opts, 50) != VELMORA_OK ||
        velmora_dispatcher_options_set_retry_max(opts, 200) != VELMORA_OK) {
        velmora_dispatcher_options_free(opts);
        return 1;
    }
    d = velmora_dispatcher_start(opts);
    velmora_dispatcher_options_free(opts); /* the dispatcher keeps its own copy */
    if (d == NULL) return 1;
    ev = event_of(n);
    if (ev == NULL) {
        velmora_dispatcher_free(d);
        return 1;
    }
    submitted = velmora_dispatcher_submit(d, ev, c->forward_ip, c->tp);
    velmora_event_free(ev); /* the dispatcher holds a copy */
    flushed = velmora_dispatcher_flush(d, 10000);
    velmora_dispatcher_shutdown(d, 1000);
    memset(&counters, 0, sizeof counters);
    filled = velmora_dispatcher_stats(d, &counters, sizeof counters);
    velmora_dispatcher_free(d);
    printf("%d %d %lu %lu\n", submitted, flushed, (unsigned long)counters.delivered, (unsigned long)filled);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "version") == 0) {
        printf("%s %s\n", velmora_version(), velmora_lookup("a"));
        return 0;
    }
    if (argc == 3) {
        char* end;
        unsigned long n = strtoul(argv[2], &end, 10);
        if (*end == '\0' && n < CAPI_CASE_COUNT) {
            if (strcmp(argv[1], "post") == 0) return post(n);
            if (strcmp(argv[1], "dispatch") == 0) return dispatch(n);
        }
    }
    fprintf(stderr, "usage: c_client post|dispatch N (N < %lu) | version\n", (unsigned long)CAPI_CASE_COUNT);
    return 2;
}
