// Checks that the two password fields of a sign-up form agree; the pages here have none.
document.addEventListener("submit", (event) => {
  const form = event.target;
  if (!(form instanceof HTMLFormElement) || form.id !== "signup") return;
  const password = form.querySelector("[name=password]");
  const again = form.querySelector("[name=password2]");
  if (password && again && password.value !== again.value) event.preventDefault();
});
