/* port_words [--after-sign-on] N: the problem number of COM<N> on one line,
 * then its words, as the C helpers give them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "port_check.h"

int main(int argc, char **argv) {
    const int afterSignOn = argc == 3 && strcmp(argv[1], "--after-sign-on") == 0;
    if (argc != 2 + afterSignOn) {
        fprintf(stderr, "usage: port_words [--after-sign-on] N\n");
        return 2;
    }
    char why[1024];
    const int number = atoi(argv[argc - 1]);
    const enum PortProblem problem =
        afterSignOn ? ExplainSignOnFailure(number, why, sizeof why) : FindPortProblem(number, why, sizeof why);
    printf("%d\n%s", (int)problem, why);
    return 0;
}
