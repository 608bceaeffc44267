/*
 * host.c: a host in C. It lists every terminal it can reach (IP, USB, RS232),
 * activates the first RS232 terminal and reads the activation back.
 *
 *   cc host.c $(pkg-config --cflags --libs vynutilities) -o host
 *   vyn-testbed --ip Lobby-1 --usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1 \
 *               --rs232 ttyS1,name=Till-1 -- ./host
 */
#include <VynUtilities.h>
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* The IP search's room in records: start with 32 and double on result 2 up to
   4096. The size it reports is only a lower bound (answers that came after it
   stopped listening are not counted), and a larger room listens longer. */
static int list_ip(void) {
    for (unsigned int room = 32; room <= 4096; room *= 2) {
        IPDevice_t *devices = calloc(room, sizeof *devices);
        if (!devices) return VYN_ERR_RESOURCES;
        unsigned int size = room * sizeof *devices;
        int count = 0;
        int rc = getIPDevices(devices, &size, &count);
        for (int i = 0; rc == VYN_OK && i < count; ++i)
            printf("ip     %s  %s  %s%s\n", devices[i].Name, devices[i].AddrIP, devices[i].AddrMAC,
                   devices[i].Activated ? "  *" : "");
        free(devices);
        if (rc != VYN_ERR_BUFFER_TOO_SMALL) return rc;
        /* let the late answers to this call die out before the next one */
        nanosleep(&(struct timespec){.tv_nsec = 20 * 1000 * 1000}, NULL);
    }
    return VYN_ERR_BUFFER_TOO_SMALL;
}

/* Serial searches report the exact size: ask for it with a null array, then
   search; terminals may appear in between, so try a few times. On success
   *found holds the records (the caller frees them). */
static int search_serial(int (*search)(SerialDevice_t *, unsigned int *, int *),
                         SerialDevice_t **found, int *count) {
    unsigned int size = 0;
    int rc = search(NULL, &size, count);
    for (int attempt = 0; attempt < 5 && rc == VYN_ERR_BUFFER_TOO_SMALL; ++attempt) {
        if (size == 0) size = sizeof(SerialDevice_t);
        SerialDevice_t *devices = calloc(1, size);
        if (!devices) return VYN_ERR_RESOURCES;
        rc = search(devices, &size, count);
        if (rc == VYN_OK) {
            *found = devices;
            return rc;
        }
        free(devices);
    }
    return rc == VYN_OK ? VYN_ERR_GENERIC : rc;
}

static void print_serial(const char *kind, const SerialDevice_t *d, int count) {
    for (int i = 0; i < count; ++i)
        printf("%-6s %s  %s%s%s%s\n", kind, d[i].Name, d[i].Port, d[i].Alias[0] ? "  alias " : "",
               d[i].Alias, d[i].Activated ? "  *" : "");
}

int main(void) {
    SerialDevice_t *usb = NULL, *rs232 = NULL;
    int usbCount = 0, rs232Count = 0;
    int rc = list_ip();
    if (rc == VYN_OK) rc = search_serial(getUSBDevices, &usb, &usbCount);
    if (rc == VYN_OK) {
        print_serial("usb", usb, usbCount);
        rc = search_serial(getRS232Devices, &rs232, &rs232Count);
    }
    if (rc == VYN_OK) print_serial("rs232", rs232, rs232Count);
    if (rc == VYN_OK && rs232Count > 0) {
        /* an RS232 record's Port ("/dev/ttySn") is taken as it is */
        rc = activateRS232Device(rs232[0].Port);
    }
    free(usb);
    free(rs232);
    if (rc != VYN_OK) {
        fprintf(stderr, "host: result %d\n", rc);
        return 1;
    }

    char name[248];
    int type = -1;
    rc = getActivatedDevice(name, sizeof name, &type);
    if (rc == VYN_ERR_READ_FILE) {
        printf("activated: none\n");
    } else if (rc == VYN_OK) {
        printf("activated: %s (type %d)\n", name, type);
    } else {
        fprintf(stderr, "host: getActivatedDevice: result %d\n", rc);
        return 1;
    }
    return 0;
}
