/*
 * find_terminals: the smallest useful host of libVynUtilities.
 *
 *   cc find_terminals.c $(pkg-config --cflags --libs vynutilities) -o find_terminals
 *   ./find_terminals ip|usb|rs232
 *
 * Shows the buffer contract: when a search answers 2 (VYN_ERR_BUFFER_TOO_SMALL)
 * call it again with more room. A serial search stores the size it needs
 * through `size`. The IP search finds at most its room + 5 terminals, so its
 * size is only a lower bound: the room doubles instead, from 32 records, with
 * 20 ms between the calls for the late answers of the call before to die
 * out. Prints one line per terminal, '*' marking the activated one.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <VynUtilities.h>

typedef int (*serial_search_fn)(SerialDevice_t *, unsigned int *, int *);

static int search_ip(void) {
    /* 32 records: 0.37 s on a site without terminals (37 slots of 10 ms) */
    for (unsigned int records = 32; records <= 4096; records *= 2) {
        IPDevice_t *devices = calloc(records, sizeof(IPDevice_t));
        if (!devices) return VYN_ERR_RESOURCES;
        unsigned int size = records * (unsigned int)sizeof(IPDevice_t);
        int count = 0;
        int rc = getIPDevices(devices, &size, &count);
        if (rc == VYN_OK) {
            for (int i = 0; i < count; ++i)
                printf("%c ip    %-20s %-15s %s\n", devices[i].Activated ? '*' : ' ', devices[i].Name,
                       devices[i].AddrIP, devices[i].AddrMAC);
            printf("%d terminal(s)\n", count);
        }
        free(devices);
        if (rc != VYN_ERR_BUFFER_TOO_SMALL) return rc;
        /* more answered than fit: the answers still on their way to this call
           would take slots of the next one */
        const struct timespec settle = {0, 20 * 1000 * 1000};
        nanosleep(&settle, NULL);
    }
    return VYN_ERR_BUFFER_TOO_SMALL;
}

static int search_serial(const char *kind, serial_search_fn search) {
    /* a null array asks only for the size; the serial searches find at most 32 */
    unsigned int size = 0;
    int count = 0;
    int rc = search(NULL, &size, &count);
    if (rc != VYN_ERR_BUFFER_TOO_SMALL) return rc;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SerialDevice_t *devices = calloc(1, size ? size : sizeof(SerialDevice_t));
        if (!devices) return VYN_ERR_RESOURCES;
        rc = search(devices, &size, &count);
        if (rc == VYN_OK) {
            for (int i = 0; i < count; ++i)
                printf("%c %-5s %-20s %-15s %s\n", devices[i].Activated ? '*' : ' ', kind,
                       devices[i].Name, devices[i].Port, devices[i].Alias);
            printf("%d terminal(s)\n", count);
        }
        free(devices);
        if (rc != VYN_ERR_BUFFER_TOO_SMALL) return rc; /* more answered since: again */
    }
    return VYN_ERR_BUFFER_TOO_SMALL;
}

int main(int argc, char **argv) {
    const char *kind = argc > 1 ? argv[1] : "ip";
    int rc;
    if (strcmp(kind, "ip") == 0) rc = search_ip();
    else if (strcmp(kind, "usb") == 0) rc = search_serial("usb", getUSBDevices);
    else if (strcmp(kind, "rs232") == 0) rc = search_serial("rs232", getRS232Devices);
    else {
        fprintf(stderr, "usage: %s ip|usb|rs232\n", argv[0]);
        return 2;
    }
    if (rc != VYN_OK) {
        fprintf(stderr, "%s search failed with result %d\n", kind, rc);
        return 1;
    }

    char name[248];
    int type = -1;
    if (getActivatedDevice(name, sizeof name, &type) == VYN_OK)
        printf("activated: %s (type %d)\n", name, type);
    return 0;
}
