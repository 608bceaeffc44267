/*
 * find_terminals: the smallest useful host of libVynUtilities.
 *
 *   cc find_terminals.c $(pkg-config --cflags --libs vynutilities) -o find_terminals
 *   ./find_terminals ip|usb|rs232
 *
 * Shows the buffer contract: start with room for a few records, and when the
 * search answers 2 (VYN_ERR_BUFFER_TOO_SMALL) call it again with the size in
 * bytes it stored through `size`. Prints one line per terminal, '*' marking
 * the activated one.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <VynUtilities.h>

typedef int (*serial_search_fn)(SerialDevice_t *, unsigned int *, int *);

static int search_ip(void) {
    unsigned int size = 4 * sizeof(IPDevice_t); /* never 0: that is result 7 */
    for (int attempt = 0; attempt < 5; ++attempt) {
        IPDevice_t *devices = calloc(1, size);
        if (!devices) return VYN_ERR_RESOURCES;
        int count = 0;
        int rc = getIPDevices(devices, &size, &count);
        if (rc == VYN_OK) {
            for (int i = 0; i < count; ++i)
                printf("%c ip    %-20s %-15s %s\n", devices[i].Activated ? '*' : ' ', devices[i].Name,
                       devices[i].AddrIP, devices[i].AddrMAC);
            printf("%d terminal(s)\n", count);
        }
        free(devices);
        /* 2: size now holds the bytes needed; the next call listens longer, too */
        if (rc != VYN_ERR_BUFFER_TOO_SMALL) return rc;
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
