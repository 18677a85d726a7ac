// The player page's "Log out": a POST from script, which carries the page's
// origin (a form's POST under the page's Referrer-Policy: no-referrer would
// say `Origin: null`, which the server refuses), then the login page.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  const form = document.getElementById('logout');
  if (!form) return;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await fetch('/logout', { method: 'POST', credentials: 'same-origin', redirect: 'manual' });
    } finally {
      location.assign('/login');
    }
  });
});
