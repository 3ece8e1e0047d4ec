/* port_words [--after-sign-on] N: the problem number of COM<N> on one line,
 * then its words, as the C helpers give them.
 * port_words --device-path N: the device COM<N> stands for.
 * port_words --name N DEVICE: 1 and the device COM<N> then stands for, or 0
 * and why NameDevice refused it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "port_check.h"

int main(int argc, char **argv) {
    char why[1024], path[DEVICE_PATH_MAX];
    if (argc == 3 && strcmp(argv[1], "--device-path") == 0) {
        printf("%s", DevicePathFor(atoi(argv[2]), path, sizeof path));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "--name") == 0) {
        const int number = atoi(argv[2]);
        if (NameDevice(number, argv[3], why, sizeof why))
            printf("1\n%s", DevicePathFor(number, path, sizeof path));
        else
            printf("0\n%s", why);
        return 0;
    }
    const int afterSignOn = argc == 3 && strcmp(argv[1], "--after-sign-on") == 0;
    if (argc != 2 + afterSignOn) {
        fprintf(stderr, "usage: port_words [--after-sign-on] N | --device-path N | --name N DEVICE\n");
        return 2;
    }
    const int number = atoi(argv[argc - 1]);
    const enum PortProblem problem =
        afterSignOn ? ExplainSignOnFailure(number, why, sizeof why) : FindPortProblem(number, why, sizeof why);
    printf("%d\n%s", (int)problem, why);
    return 0;
}
