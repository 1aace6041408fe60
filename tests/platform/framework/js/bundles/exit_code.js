setTimeout(() => console.error("the timer must not run after exit"), 0);
framework.exit(3);
