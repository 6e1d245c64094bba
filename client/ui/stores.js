// The browser's own stores of the client's address, which the client page and the chat
// page share: conversations, pictures and videos in IndexedDB, settings in local and
// session storage. The client's files are the client's to remove; these only the page can.
"use strict";

(function (root) {
  // Deletes every IndexedDB database of this address and empties both storages. Resolves
  // to the names of what could not be removed (a database an open chat page still holds
  // after a few seconds).
  async function clearPageStores() {
    const failed = [];
    for (const [name, s] of [["localStorage", () => root.localStorage], ["sessionStorage", () => root.sessionStorage]]) {
      try {
        s().clear();
      } catch (_) {
        failed.push(name);
      }
    }
    let names = [];
    try {
      names = (await root.indexedDB.databases()).map((d) => d.name).filter(Boolean);
    } catch (_) {
      failed.push("IndexedDB");
    }
    for (const name of names) {
      const gone = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), 5000);
        const req = root.indexedDB.deleteDatabase(name);
        req.onsuccess = () => {
          clearTimeout(timer);
          resolve(true);
        };
        req.onerror = () => {
          clearTimeout(timer);
          resolve(false);
        };
      });
      if (!gone) failed.push(name);
    }
    return failed;
  }

  root.VelStores = { clearPageStores };
})(window);
