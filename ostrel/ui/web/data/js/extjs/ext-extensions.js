/* Placeholder: the browser application's scripts are installed here with the application. */
